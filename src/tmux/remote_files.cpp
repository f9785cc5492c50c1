#include "tmux/remote_files.h"

#include "base/fd.h"
#include "base/text.h"
#include "node_client/node_client.h"
#include "tmux/panes.h"
#include "tmux/ssh.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace brek::tmux {
namespace {

std::mutex s_home_mutex;
std::map<std::string, std::string> s_home_cache;

Result<void> write_local(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.open() || !write_all(fd.get(), bytes) || ::close(fd.release()) != 0)
        return fail("failed to write " + path + ": " + std::strerror(errno));
    return {};
}

// scp speaks SFTP: no shell reads the remote path, so it travels as it is; a
// source is matched as a glob pattern, so its pattern characters are escaped
// to name exactly one file.
std::string sftp_source(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Result<std::string> scp_copy(const RemoteMachine& m, const std::string& local_path, const std::string& remote_path,
                             bool pull) {
    const auto deadline = process::Deadline::after(std::chrono::seconds(120));
    if (auto routed = node_client::transfer_if_enabled(
            m, local_path, remote_path, pull ? node_client::Direction::Pull : node_client::Direction::Push, deadline))
        return *routed;
    const auto address = resolve_best_host_before(m, deadline);
    process::Command c(kScpProgram);
    c.add_args(pull ? scp_args(m, address, remote_path, local_path, true)
                    : scp_args(m, address, local_path, remote_path, false));
    auto out = BREK_TRY(capture(c, "", deadline));
    if (out.success()) return std::string("ok");
    if (out.exit_code() == 255) invalidate_best_host(m);
    return fail(std::string(pull ? "scp pull failed: " : "scp push failed: ") +
                text::trim(text::utf8_lossy(out.stderr_bytes)));
}

}  // namespace

Result<std::string> remote_home(const RemoteMachine& m) {
    const std::string key = m.cache_key();
    {
        std::lock_guard lock(s_home_mutex);
        if (auto it = s_home_cache.find(key); it != s_home_cache.end()) return it->second;
    }
    auto out = BREK_TRY(ssh_read(m, "printf '%s' \"$HOME\"", 5.0));
    std::string home = text::trim(out);
    if (home.empty()) return fail("remote $HOME empty for machine '" + key + "'");
    std::lock_guard lock(s_home_mutex);
    s_home_cache[key] = home;
    return home;
}

Result<void> write_file(const std::string& path, std::string_view bytes, const Machine& machine) {
    if (const RemoteMachine* m = machine.remote()) return write_remote_file(*m, path, bytes);
    return write_local(path, bytes);
}

Result<void> write_remote_file(const RemoteMachine& m, const std::string& path, std::string_view bytes) {
    const auto deadline = process::Deadline::after(std::chrono::seconds(30));
    const std::string command = "cat > " + shell_escape(path);
    if (auto routed = node_client::execute_with_readiness(m, {"/bin/sh", "-c", command}, bytes, deadline, false, false)) {
        if (!*routed) return std::unexpected(routed->error());
        BREK_TRY(checked_output(**routed, "remote file write"));
        return {};
    }
    const auto address = resolve_best_host_before(m, deadline);
    auto out = BREK_TRY(capture(ssh_to(m, address, command), bytes, deadline));
    if (out.success()) return {};
    if (out.exit_code() == 255) invalidate_best_host(m);
    return fail("failed to write remote file '" + path + "'");
}

Result<uint64_t> parse_remote_size(std::string_view output, const std::string& path) {
    const std::string t = text::trim(output);
    std::string_view s = t;
    std::string reason;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    uint64_t v = 0;
    if (s.empty()) {
        reason = "cannot parse integer from empty string";
    } else {
        for (char c : s) {
            if (c < '0' || c > '9') {
                reason = "invalid digit found in string";
                break;
            }
            if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
                reason = "number too large to fit in target type";
                break;
            }
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (!reason.empty()) return fail("invalid size for remote file '" + path + "': " + reason + " (" + debug_quoted(t) + ")");
    return v;
}

Result<uint64_t> remote_file_size(const RemoteMachine& m, const std::string& path) {
    auto out = BREK_TRY(ssh_read(m, "wc -c < " + shell_escape(path), 10.0));
    return parse_remote_size(out, path);
}

std::vector<std::string> scp_args(const RemoteMachine& m, const std::string& address, const std::string& first,
                                  const std::string& second, bool pull) {
    RemoteMachine no_port = m;
    no_port.port.reset();
    std::vector<std::string> a = ssh_base_args(no_port);
    if (m.port) {
        a.push_back("-P");
        a.push_back(std::to_string(*m.port));
    }
    // scp reads a local "name:rest" as a remote side; "./" keeps it local.
    const auto local = [](const std::string& p) {
        return (!p.starts_with('/') && p.find(':') != std::string::npos) ? "./" + p : p;
    };
    if (pull) {
        a.push_back(m.user + "@" + address + ":" + sftp_source(first));
        a.push_back(local(second));
    } else {
        a.push_back(local(first));
        a.push_back(m.user + "@" + address + ":" + second);
    }
    return a;
}

Result<std::string> scp_pull(const RemoteMachine& m, const std::string& remote_path, const std::string& local_path) {
    return scp_copy(m, local_path, remote_path, true);
}

Result<std::string> scp_push(const RemoteMachine& m, const std::string& local_path, const std::string& remote_path) {
    return scp_copy(m, local_path, remote_path, false);
}

void detail::forget_remote_homes() {
    std::lock_guard lock(s_home_mutex);
    s_home_cache.clear();
}

}  // namespace brek::tmux
