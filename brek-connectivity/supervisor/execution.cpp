// Commands for clients: on this computer in the caller's own context, and on
// remote machines through their verified masters, always under the guard.
#include "supervisor/supervisor.h"

#include "base/json.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace brek::supervisor {

using nlohmann::json;

namespace {
constexpr uint64_t kExecLimit = 8388608;
constexpr uint64_t kRunOnMasterLimit = 65536;
}  // namespace

Result<process::Output> Supervisor::execute_local(std::string_view id, const std::vector<std::string>& argv,
                                                  std::string_view input, const local_context::LocalContext& context,
                                                  const std::optional<std::string>& expected_revision,
                                                  process::Deadline deadline, const std::atomic<bool>& cancel) {
    auto m = BREK_TRY(machine(id));
    if (!m->config.local) return fail("local execution context cannot target a remote machine");
    if (expected_revision && *expected_revision != m->revision)
        return fail("machine configuration changed before dispatch");
    auto command = BREK_TRY(context.command(argv));
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(command)));
    // Applied after wrapping: the guard itself runs in the caller's folder and
    // environment and hands both on to the command unchanged.
    BREK_TRY_VOID(context.apply(wrapped.command));
    auto out = process::run_cancellable(wrapped.command, input, deadline, kExecLimit, cancel);
    wrapped.pair.reset();
    if (!out) return fail(out.error().text());
    return std::move(*out);
}

Result<process::Output> Supervisor::execute_with_context(std::string_view id, const std::vector<std::string>& argv,
                                                         std::string_view input,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<std::string>& expected_revision,
                                                         process::Deadline deadline,
                                                         const std::atomic<bool>& cancel) {
    if (argv.empty()) return fail("empty command");
    auto m = BREK_TRY(machine(id));
    if (expected_revision && *expected_revision != m->revision)
        return fail("machine configuration changed before dispatch");
    auto master = BREK_TRY(ensure_checked(m, deadline, cancel, false));
    process::Command command;
    if (master) {
        command.program = m_ssh_program;
        command.add_args(master->plan.ssh_args);
        std::string line = quote_argv(argv);
        if (cwd) line = "cd -- " + quote_argv({*cwd}) + " && exec " + line;
        command.arg(std::move(line));
    } else {
        command.program = argv[0];
        command.args.assign(argv.begin() + 1, argv.end());
        if (cwd) command.current_dir(*cwd);
    }
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(command)));
    auto out = process::run_cancellable(wrapped.command, input, deadline, kExecLimit, cancel);
    wrapped.pair.reset();
    if (!master) {
        if (!out) return fail(out.error().text());
        return std::move(*out);
    }
    const bool transport_failed = !out || out->exit_code() == 255;
    auto update_health = [&](auto&& change) {
        std::unique_lock lock(m->connection, std::try_to_lock);
        if (lock.owns_lock() && m->master == master) change();
    };
    if (!transport_failed) {
        master->verified_now();
        update_health([&] { m->recovered(); });
        return std::move(*out);
    }
    master->clear_verified();
    update_health([&] { m->failed("command failed or timed out; no automatic mutation replay", false); });
    if (!out) return fail(out.error().text());
    return std::move(*out);
}

Result<process::Output> Supervisor::execute(std::string_view id, const std::vector<std::string>& argv,
                                            std::string_view input, process::Deadline deadline,
                                            const std::atomic<bool>& cancel) {
    return execute_with_context(id, argv, input, std::nullopt, std::nullopt, deadline, cancel);
}

Result<std::string> Supervisor::run_on_master(const ConnectionPlan& plan, std::string_view command,
                                              process::Deadline deadline, const std::atomic<bool>& cancel) {
    process::Command cmd(m_ssh_program);
    cmd.add_args(plan.ssh_args);
    cmd.arg(quote_argv({"/bin/sh", "-c", std::string(command)}));
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
    auto out = process::run_cancellable(wrapped.command, "", deadline, kRunOnMasterLimit, cancel);
    wrapped.pair.reset();
    if (!out) return fail(out.error().text());
    if (!out->success()) return fail("remote command failed: " + text::trim(text::utf8_lossy(out->stderr_bytes)));
    return text::utf8_lossy(out->stdout_bytes);
}

Result<json> Supervisor::peer_status(std::string_view id, process::Deadline deadline, const std::atomic<bool>& cancel) {
    auto out = BREK_TRY(execute_with_context(
        id, {"/bin/sh", "-lc", "\"$HOME\"/.brek/bin/brekd status --state-dir \"$HOME\"/.brek/connectivity"}, "",
        std::nullopt, std::nullopt, deadline, cancel));
    if (!out.success()) {
        const std::string err = text::trim(text::utf8_lossy(out.stderr_bytes));
        if (!err.empty()) return fail("peer hub: " + err);
        return fail("peer hub is not installed or not running");
    }
    auto status = brek::json::parse(out.stdout_bytes);
    if (!status) return fail("peer hub returned unreadable status: " + status.error().message);
    return status;
}

}  // namespace brek::supervisor
