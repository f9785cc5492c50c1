// Single port forwards switched on and off on a running master through its
// control socket, with reverse forwards proven loopback-only first.
#include "supervisor/supervisor.h"

#include "base/fd.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brek::supervisor {

using forwarding::Binding;
using forwarding::Direction;
using namespace std::chrono_literals;

namespace {

// A loopback listener on a port the system picks; -1 and errno on failure.
int bind_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

Result<void> Supervisor::raw_control_forward(Master& master, const Binding& binding, bool cancel_forward,
                                             process::Deadline deadline, const std::atomic<bool>& cancel) {
    std::vector<std::string> args = master.plan.ssh_args;
    if (args.empty()) return fail("missing SSH destination");
    const std::string destination = args.back();
    args.pop_back();
    for (auto& a : args) {
        if (a == "ClearAllForwardings=yes") a = "ClearAllForwardings=no";
    }
    process::Command cmd(m_ssh_program);
    cmd.add_args(args);
    cmd.add_args({"-O", cancel_forward ? "cancel" : "forward", binding.direction == Direction::local ? "-L" : "-R",
                  binding.ssh_spec(), destination});
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
    auto out = process::run_cancellable(wrapped.command, "", deadline, 8192, cancel);
    wrapped.pair.reset();
    if (!out) return fail(out.error().text());
    if (out->success()) return {};
    const std::string err = text::utf8_lossy(out->stderr_bytes);
    if (cancel_forward && err.find("port forwarding not found") != std::string::npos) return {};
    std::string message =
        std::string("forward ") + (cancel_forward ? "removal" : "binding") + " failed: " + text::trim(err);
    // ssh's own words for a remote port it could not listen on: worth one recovery attempt.
    if (err.find("remote port forwarding failed") != std::string::npos)
        return fail(ForwardFailure::remote_port_refused, std::move(message));
    return fail(std::move(message));
}

Result<void> Supervisor::control_forward(Master& master, const Binding& binding, bool cancel_forward,
                                         process::Deadline deadline, const std::atomic<bool>& cancel) {
    if (binding.direction == Direction::local) return raw_control_forward(master, binding, cancel_forward, deadline, cancel);
    if (cancel_forward) {
        {
            auto lock = BREK_TRY(bounded_lock(master.reverse_checks_mutex, deadline, cancel));
            if (auto it = master.reverse_checks.find(binding.listen_port); it != master.reverse_checks.end())
                BREK_TRY_VOID(raw_control_forward(master, it->second->probe, true, deadline, cancel));
        }
        return raw_control_forward(master, binding, true, deadline, cancel);
    }
    BREK_TRY_VOID(verify_reverse_listener(master, binding, deadline, cancel));
    auto first = raw_control_forward(master, binding, false, deadline, cancel);
    if (first) return {};
    if (!first.error().is(ForwardFailure::remote_port_refused)) return first;
    auto recovered = recover_reverse_port(master, binding.listen_port, deadline, cancel);
    if (!recovered) return fail(first.error().message + "; " + recovered.error().message);
    return raw_control_forward(master, binding, false, deadline, cancel);
}

Result<void> Supervisor::verify_reverse_listener(Master& master, const Binding& binding, process::Deadline deadline,
                                                 const std::atomic<bool>& cancel) {
    auto lock = BREK_TRY(bounded_lock(master.reverse_checks_mutex, deadline, cancel));
    auto it = master.reverse_checks.find(binding.listen_port);
    if (it == master.reverse_checks.end()) {
        uint32_t seen = m_reverse_check_count->load();
        do {
            if (seen >= 128) return fail("reverse verification capacity exhausted");
        } while (!m_reverse_check_count->compare_exchange_weak(seen, seen + 1));
        auto record = std::make_unique<ReverseCheck>();
        record->permit = m_reverse_check_count;  // given back when the record goes
        std::set<uint16_t> avoid{binding.listen_port, binding.target_port};
        for (const auto& b : m_forward_store.snapshot())
            avoid.insert(b.direction == Direction::local ? b.listen_port : b.target_port);
        std::vector<UniqueFd> kept;
        uint16_t port = 0;
        int fd = -1;
        for (;;) {
            fd = bind_loopback(port);
            if (fd < 0) return fail("probe listener: " + system_text(errno));
            if (!avoid.contains(port)) break;
            kept.emplace_back(fd);  // held so the system cannot hand it out again
        }
        kept.clear();
        record->listener = fd;
        record->probe = Binding{binding.machine_id, Direction::reverse, binding.listen_port, port};
        it = master.reverse_checks.emplace(binding.listen_port, std::move(record)).first;
    }
    ReverseCheck& check = *it->second;
    if (check.failure) return fail(*check.failure);
    if (check.verified) return {};

    auto probe = raw_control_forward(master, check.probe, false, deadline, cancel);
    if (!probe) {
        if (!probe.error().is(ForwardFailure::remote_port_refused)) return probe;
        auto recovered = recover_reverse_port(master, binding.listen_port, deadline, cancel);
        if (!recovered) return fail(probe.error().message + "; " + recovered.error().message);
        BREK_TRY_VOID(raw_control_forward(master, check.probe, false, deadline, cancel));
    }
    const std::string port = std::to_string(binding.listen_port);
    const std::string script =
        "export PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; if command -v ss >/dev/null 2>&1; then printf 'SS\\n'; "
        "LC_ALL=C ss -H -ltn 'sport = :" +
        port + "'; elif command -v lsof >/dev/null 2>&1; then printf 'LSOF\\n'; LC_ALL=C lsof -nP -a -iTCP:" + port +
        " -sTCP:LISTEN -Fn; else exit 78; fi";
    Result<void> verdict = [&]() -> Result<void> {
        process::Command cmd(m_ssh_program);
        cmd.add_args(master.plan.ssh_args);
        cmd.arg(quote_argv({"/bin/sh", "-c", script}));
        auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(cmd)));
        auto out = process::run_cancellable(wrapped.command, "", deadline, 65536, cancel);
        wrapped.pair.reset();
        if (!out) return fail(out.error().text());
        if (!out->success())
            return fail("remote listener inspection failed: " + text::trim(text::utf8_lossy(out->stderr_bytes)));
        return forwarding::verify_loopback_inventory(text::utf8_lossy(out->stdout_bytes), binding.listen_port);
    }();
    auto removed = raw_control_forward(master, check.probe, true, deadline, cancel);
    if (!verdict) {
        if (verdict.error().is(forwarding::Failure::exposed_listener)) check.failure = verdict.error().message;
        return verdict;
    }
    if (!removed) return removed;
    check.verified = true;
    return {};
}

Result<void> Supervisor::recover_reverse_port(Master& master, uint16_t port, process::Deadline deadline,
                                              const std::atomic<bool>& cancel) {
    const std::string holders = BREK_TRY(run_on_master(master.plan, forwarding::reverse_holder_script(port), deadline, cancel));
    process::Command lsof(m_lsof_program);
    lsof.add_args({"-nP", "-iTCP", "-sTCP:ESTABLISHED", "-a", "-c", "ssh", "-Fpn"});
    auto links_out = process::run_cancellable(lsof, "", deadline, 1048576, cancel);
    if (!links_out) return fail(links_out.error().text());
    const auto links = forwarding::parse_local_links(text::utf8_lossy(links_out->stdout_bytes));

    std::optional<uint32_t> master_pid;
    if (std::vector<std::string> args = master.plan.ssh_args; !args.empty()) {
        const std::string destination = args.back();
        args.pop_back();
        args.insert(args.end(), {"-O", "check", destination});
        process::Command check(m_ssh_program);
        check.add_args(args);
        if (auto out = process::run_cancellable(check, "", deadline, 4096, cancel)) {
            const std::string err = text::utf8_lossy(out->stderr_bytes);
            if (const size_t at = err.find("pid="); at != std::string::npos) {
                std::string rest = err.substr(at + 4);
                if (const size_t again = rest.find("pid="); again != std::string::npos) rest = rest.substr(0, again);
                while (!rest.empty() && !std::isdigit(static_cast<unsigned char>(rest.back()))) rest.pop_back();
                rest = rest.substr(0, rest.find(')'));
                try {
                    size_t used = 0;
                    const unsigned long v = std::stoul(rest, &used, 10);
                    if (used == rest.size() && v <= UINT32_MAX) master_pid = static_cast<uint32_t>(v);
                } catch (...) {
                }
            }
        }
    }
    auto holder = forwarding::classify_reverse_holder(holders, links, master_pid);
    if (!holder) return fail("remote port " + std::to_string(port) + " is held elsewhere: " + holder.error().message);
    if (std::holds_alternative<forwarding::CurrentGeneration>(*holder)) {
        std::fprintf(stderr, "machine %s: remote port %u is held by this SSH generation; retiring it so a new one can bind\n",
                     master.plan.machine_id.c_str(), static_cast<unsigned>(port));
        master.retired.store(true, std::memory_order_release);
        return fail("this SSH generation holds the port; it was retired for a fresh one");
    }
    const auto& dead = std::get<forwarding::DeadSessions>(*holder);
    std::string list = "[";
    std::vector<std::string> kill{"kill"};
    for (size_t i = 0; i < dead.pids.size(); ++i) {
        if (i) list += ", ";
        list += std::to_string(dead.pids[i]);
        kill.push_back(std::to_string(dead.pids[i]));
    }
    list += "]";
    std::fprintf(stderr, "machine %s: remote port %u is held by dead sshd session(s) %s with no client here; killing them\n",
                 master.plan.machine_id.c_str(), static_cast<unsigned>(port), list.c_str());
    BREK_TRY(run_on_master(master.plan, quote_argv(kill), deadline, cancel));
    std::this_thread::sleep_for(300ms);
    return {};
}

}  // namespace brek::supervisor
