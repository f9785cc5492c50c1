#include "agent_paths/agent_paths.h"

#include "base/text.h"
#include "process.h"
#include "tmux/ssh.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace brek::agent_paths {
namespace {

using Key = std::pair<std::string, std::string>;

std::mutex s_mutex;
std::unique_ptr<std::map<Key, std::string>> s_cache;  // created by the first successful lookup

std::string machine_key(const std::optional<tmux::RemoteMachine>& m) {
    if (m && m->machine_id) return *m->machine_id;
    return "local";
}

}  // namespace

std::string login_shell_probe(std::string_view name) {
    // The name travels as the inner shell's $1, so no level interprets it.
    return "for s in zsh bash sh; do if command -v \"$s\" >/dev/null 2>&1; then "
           "exec \"$s\" -lc 'command -v -- \"$1\"' brek-agent-probe " +
           text::shell_quote(name) + "; fi; done; exit 1";
}

std::string install_folder_probe(std::string_view name) {
    return "n=" + text::shell_quote(name) +
           "; for p in \"$HOME/.npm-global/bin/$n\" \"$HOME/.local/bin/$n\" \"/opt/homebrew/bin/$n\" "
           "\"/usr/local/bin/$n\" \"/usr/bin/$n\"; do if [ -f \"$p\" ] && [ -x \"$p\" ]; then printf '%s\\n' \"$p\"; "
           "exit 0; fi; done; for p in \"$HOME\"/.nvm/versions/node/*/bin/\"$n\"; do if [ -f \"$p\" ] && [ -x \"$p\" ]; "
           "then printf '%s\\n' \"$p\"; exit 0; fi; done; exit 1";
}

std::optional<std::string> first_path_line(std::string_view output) {
    const std::string decoded = text::utf8_lossy(output);
    for (const auto raw : text::lines(decoded)) {
        std::string line = text::trim(raw);
        if (!line.empty() && line[0] == '/') return line;
    }
    return std::nullopt;
}

std::optional<std::string> run_probe(const std::string& script, const std::optional<tmux::RemoteMachine>& machine) {
    if (machine) {
        auto out = tmux::ssh_command(*machine, "bash -lc " + text::shell_quote(script), 8.0);
        if (!out) return std::nullopt;
        return first_path_line(*out);
    }
    const char* shell = std::getenv("SHELL");
    process::Command c((shell && *shell) ? shell : "/bin/sh");
    c.add_args({"-lc", script});
    // A login shell on this computer is waited for without a limit of its own.
    auto out = process::run(c, "", process::Deadline::after(std::chrono::hours(24)), tmux::kOutputLimit);
    if (!out) return std::nullopt;
    return first_path_line(out->stdout_bytes);
}

Result<std::string> resolve(std::string_view name, const std::optional<tmux::RemoteMachine>& machine) {
    const std::string key = machine_key(machine);
    {
        std::lock_guard lock(s_mutex);
        if (s_cache)
            if (auto it = s_cache->find({key, std::string(name)}); it != s_cache->end()) return it->second;
    }
    auto path = run_probe(login_shell_probe(name), machine);
    if (!path) path = run_probe(install_folder_probe(name), machine);
    if (!path)
        return fail("could not find '" + std::string(name) + "' on machine '" + key +
                    "' — install it or add to PATH (checked login shell + ~/.npm-global/bin, "
                    "~/.nvm/versions/node/*/bin, /opt/homebrew/bin, /usr/local/bin, ~/.local/bin)");
    std::lock_guard lock(s_mutex);
    if (!s_cache) s_cache = std::make_unique<std::map<Key, std::string>>();
    (*s_cache)[{key, std::string(name)}] = *path;
    return *path;
}

void invalidate(std::string_view machine_key_text, std::string_view name) {
    std::lock_guard lock(s_mutex);
    if (s_cache) s_cache->erase({std::string(machine_key_text), std::string(name)});
}

void detail::forget_all() {
    std::lock_guard lock(s_mutex);
    s_cache.reset();
}

}  // namespace brek::agent_paths
