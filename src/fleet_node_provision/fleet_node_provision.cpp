#include "fleet_node_provision/fleet_node_provision.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "process.h"
#include "system_watch/system_watch.h"
#include "whatsapp_outbox/voice_bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brek::fleet_node_provision {
namespace {

constexpr std::string_view kLog = "brek_core::fleet_node_provision";
// A user manager that hangs must not hold this thread for ever; the restart's
// own waits and retries bound the sequence.
constexpr auto kSystemctlLimit = std::chrono::seconds(60);

std::atomic<bool> g_started{false};
std::mutex g_detail_mutex;
std::optional<std::optional<std::filesystem::path>> g_executable;
std::function<void(uint32_t)> g_sleep;
std::optional<std::filesystem::path> g_install_root;

bool installed_copy(const std::filesystem::path& exe) {
    if (fleet_node_unit::installed(exe)) return true;
    std::lock_guard lock(g_detail_mutex);
    if (!g_install_root) return false;
    auto rel = exe.lexically_relative(*g_install_root);
    return !rel.empty() && *rel.begin() != "..";
}

std::optional<std::filesystem::path> running_executable() {
    {
        std::lock_guard lock(g_detail_mutex);
        if (g_executable) return *g_executable;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

void sleep_ms(uint32_t ms) {
    std::function<void(uint32_t)> s;
    {
        std::lock_guard lock(g_detail_mutex);
        s = g_sleep;
    }
    if (s) return s(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool usable(const std::filesystem::path& exe) {
    struct stat st {};
    return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = paths::read_file(path, 1 << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

Paths Paths::under(const std::filesystem::path& home) {
    Paths p;
    p.fleet = home / ".brek" / "fleet";
    p.state = p.fleet / "state";
    p.node_state = p.state / "fleet";
    p.socket = p.fleet / "control.sock";
    p.log = p.fleet / "node.log";
    p.kept = p.fleet / "unit-before-rewrite.service";
    const auto units = home / ".config" / "systemd" / "user";
    p.unit = units / fleet_node_unit::kUnitName;
    return p;
}

uint16_t mcp_port() {
    auto dir = paths::app_support_dir();
    if (!dir) return 54322;
    auto text = read_text(*dir / "config.json");
    if (!text) return 54322;
    auto config = nlohmann::json::parse(*text, nullptr, false);
    if (!config.is_object()) return 54322;
    auto port = config.find("mcpHttpPort");
    if (port == config.end() || !port->is_number_unsigned()) return 54322;
    const auto value = port->get<uint64_t>();
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 54322;
}

std::pair<int, std::string> Systemctl::run(const std::vector<std::string>& args) const {
    process::Command command("systemctl");
    command.arg("--user");
    command.add_args(args);
    auto out = process::run(command, "", process::Deadline::after(kSystemctlLimit), 1 << 20);
    if (!out) return {-1, out.error().text()};
    return {out->exit_code().value_or(-1), out->stderr_bytes};
}

bool Systemctl::available() const { return run({"show-environment"}).first == 0; }

fleet_node_unit::ServiceManager Systemctl::manager() const {
    fleet_node_unit::ServiceManager m;
    m.loaded = [this] { return run({"is-active", "--quiet", unit}).first == 0; };
    m.stop = [this] { return run({"stop", unit}).first; };
    m.sleep_ms = sleep_ms;
    m.start = [this]() -> std::optional<std::pair<int, std::string>> {
        if (auto reloaded = run({"daemon-reload"}); reloaded.first != 0) return reloaded;
        if (auto started = run({"enable", "--now", unit}); started.first != 0) return started;
        return std::nullopt;
    };
    return m;
}

void tell_brek(const std::string& message) {
    auto manager = system_watch::brek_manager();
    if (!manager) {
        log::warn(kLog, "fleet-node: no Brek session to tell");
        return;
    }
    if (auto sent = system_watch::nudge(*manager, "brek", message, std::nullopt); !sent) log::warn(kLog, "fleet-node: could not tell Brek: {}", sent.error().message);
}

void run() {
    const auto home = env::value("HOME");
    if (!home || home->empty()) return;
    const auto p = Paths::under(*home);
    const auto self = running_executable();
    const auto exe = self ? fleet_node_unit::bundled_binary(*self) : std::nullopt;
    if (!exe) {
        log::info(kLog, "fleet-node: not provisioned (this process is not in an app bundle)");
        return;
    }
    if (!installed_copy(*exe)) {
        log::info(kLog, "fleet-node: not provisioned from {} (only the app installed under /usr or /opt writes the "
                        "service)",
                  exe->string());
        return;
    }
    fleet_node_unit::Spec spec{*exe,
                               p.state,
                               p.socket,
                               p.log,
                               fleet_node_unit::host_port(whatsapp_outbox::voice_bridge_base()).value_or("127.0.0.1:8460"),
                               fmt::format("127.0.0.1:{}", mcp_port())};
    auto desired = fleet_node_unit::unit_text(spec);
    if (!desired) {
        log::warn(kLog, "fleet-node: agent not updated: {}", desired.error().message);
        return;
    }
    const auto installed = read_text(p.unit);
    const auto flag = env::value("BREK_FLEET_NODE_PROVISION");
    const bool off = flag && text::trim_unicode(*flag) == "0";
    std::error_code ec;
    const bool in_fleet = std::filesystem::is_directory(p.node_state, ec);
    const auto decision = fleet_node_unit::decide(off, in_fleet, usable(*exe), installed, *desired);
    if (const auto* skip = std::get_if<fleet_node_unit::Skip>(&decision)) {
        log::info(kLog, "fleet-node: agent left as it is: {}", skip->reason);
        return;
    }
    if (std::holds_alternative<fleet_node_unit::UpToDate>(decision)) {
        log::info(kLog, "fleet-node: agent up to date ({})", exe->string());
        return;
    }
    auto written = [&]() -> Result<void> {
        if (installed && !std::filesystem::exists(p.kept, ec)) {
            BREK_TRY_VOID(paths::create_folders(p.fleet));
            if (auto kept = paths::write_atomic(p.kept, *installed, 0600); !kept)
                return fail(fmt::format("keep the old agent at {}: {}", p.kept.string(), kept.error().message));
        }
        const auto folder = p.unit.parent_path();
        if (folder.empty()) return fail("no systemd user folder");
        BREK_TRY_VOID(paths::create_folders(folder, 0755));
        // Written whole beside the unit and renamed over it: a rewrite cut short leaves the old unit.
        if (auto w = paths::write_atomic(p.unit, *desired, 0600); !w)
            return fail(fmt::format("replace {}: {}", p.unit.string(), w.error().message));
        return {};
    }();
    if (!written) {
        log::warn(kLog, "fleet-node: agent not updated: {}", written.error().message);
        return;
    }
    const std::string kept = installed ? p.kept.string() : std::string("-");
    Systemctl systemctl;
    if (!systemctl.available()) {
        log::info(kLog, "fleet-node: unit written to {}; no user service manager runs, so the plan is: systemctl "
                        "--user daemon-reload && systemctl --user enable --now {} (old unit kept at {})",
                  p.unit.string(), systemctl.unit, kept);
        return;
    }
    auto report = fleet_node_unit::reload(systemctl.manager());
    if (report) {
        log::info(kLog, "fleet-node: agent rewritten and the node reloaded (stop exit {}; waited {} ms for the old "
                        "node; start try {}; old agent kept at {})",
                  report->stop_exit, report->waited_ms, report->start_tries, kept);
        return;
    }
    log::error(kLog, "fleet-node: {}. Load it by hand: systemctl --user enable --now {}", report.error().message,
               systemctl.unit);
    tell_brek(fmt::format("[brek-system] This Mac's fleet node did not come back after the app updated its service: "
                          "{}. Mac-to-Mac voice and tool calls are off until it is loaded. Fix: run `systemctl --user "
                          "daemon-reload && systemctl --user enable --now {}`.",
                          report.error().message, systemctl.unit));
}

void start() {
    if (g_started.exchange(true)) return;
    (void)thread::spawn_detached("fleet-node-provision", [] { run(); });
}

namespace detail {
void set_executable(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(g_detail_mutex);
    g_executable = std::move(path);
}
void set_install_root(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(g_detail_mutex);
    g_install_root = std::move(root);
}
void set_sleep(std::function<void(uint32_t)> sleep) {
    std::lock_guard lock(g_detail_mutex);
    g_sleep = std::move(sleep);
}
void reset() {
    std::lock_guard lock(g_detail_mutex);
    g_executable.reset();
    g_sleep = {};
    g_install_root.reset();
    g_started = false;
}
}  // namespace detail

}  // namespace brek::fleet_node_provision
