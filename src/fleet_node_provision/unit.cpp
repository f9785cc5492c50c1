#include "fleet_node_provision/unit.h"

#include "base/text.h"

#include <fmt/format.h>

namespace brek::fleet_node_unit {

std::vector<std::string> Spec::arguments() const {
    auto text = [](const std::filesystem::path& p) { return text::utf8_lossy(p.native()); };
    return {text(executable), "dial", "--state-dir", text(state_dir), "--control", text(control_socket),
            "--serve-bridge", serve_bridge, "--serve-mcp", serve_mcp};
}

std::optional<std::filesystem::path> bundled_binary(const std::filesystem::path& running_executable) {
    const auto dir = running_executable.parent_path();
    if (dir.empty() || !running_executable.has_filename()) return std::nullopt;
    return dir / "brek-fleet-node";
}

bool installed(const std::filesystem::path& path) {
    auto it = path.begin();
    if (it == path.end() || *it != "/") return false;
    ++it;
    if (it == path.end() || (*it != "usr" && *it != "opt")) return false;
    return ++it != path.end();
}

std::optional<std::string> host_port(std::string_view url) {
    auto t = text::trim_unicode(url);
    if (auto at = t.find("://"); at != std::string_view::npos) {
        t = t.substr(at + 3);
        if (auto next = t.find("://"); next != std::string_view::npos) t = t.substr(0, next);
    }
    if (auto slash = t.find('/'); slash != std::string_view::npos) t = t.substr(0, slash);
    t = text::trim_unicode(t);
    if (t.empty() || t.find(':') == std::string_view::npos) return std::nullopt;
    return std::string(t);
}

Result<std::string> systemd_quote(std::string_view argument) {
    if (argument.find_first_of("\r\n") != std::string_view::npos)
        return fail(fmt::format("a line break in {:?} cannot go into a unit file", std::string(argument)));
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

namespace {
// A path after "append:" is not unquoted, only its specifiers are expanded.
Result<std::string> log_target(const std::filesystem::path& path) {
    const std::string p = text::utf8_lossy(path.native());
    if (p.find_first_of("\r\n") != std::string::npos)
        return fail(fmt::format("a line break in {:?} cannot go into a unit file", p));
    std::string out;
    for (char c : p) out += c == '%' ? std::string("%%") : std::string(1, c);
    return "append:" + out;
}
}  // namespace

Result<std::string> unit_text(const Spec& spec) {
    std::string exec;
    for (const auto& a : spec.arguments()) {
        if (!exec.empty()) exec += ' ';
        exec += BREK_TRY(systemd_quote(a));
    }
    const auto log = BREK_TRY(log_target(spec.log_path));
    std::string out;
    out += "# Written by Brek Terminal at launch. Edits are replaced.\n";
    out += "[Unit]\n";
    out += "Description=Brek fleet node\n";
    out += "\n[Service]\n";
    out += "ExecStart=" + exec + "\n";
    out += "Restart=always\n";
    out += "RestartSec=5\n";
    out += "StandardOutput=" + log + "\n";
    out += "StandardError=" + log + "\n";
    out += "\n[Install]\n";
    out += "WantedBy=default.target\n";
    return out;
}

Decision decide(bool turned_off, bool has_node_state, bool executable_usable, const std::optional<std::string>& installed,
                const std::string& desired) {
    if (turned_off) return Skip{"turned off (BREK_FLEET_NODE_PROVISION=0)"};
    if (!has_node_state) return Skip{"this Mac is not in a fleet (no node state)"};
    if (!executable_usable) return Skip{"no bundled brek-fleet-node in this app"};
    if (installed && *installed == desired) return UpToDate{};
    return Write{};
}

Result<ReloadReport> reload(const ServiceManager& m) {
    ReloadReport report;
    report.stop_exit = m.stop();
    while (m.loaded() && report.waited_ms < 10'000) {
        m.sleep_ms(200);
        report.waited_ms += 200;
    }
    constexpr uint32_t kBackoff[] = {500, 1000, 2000, 4000};
    std::string last;
    for (uint32_t attempt = 1; attempt <= 5; ++attempt) {
        auto failed = m.start();
        if (!failed || m.loaded()) {
            report.start_tries = attempt;
            return report;
        }
        last = fmt::format("exit {}: {}", failed->first, text::trim(failed->second));
        if (attempt < 5) m.sleep_ms(kBackoff[attempt - 1]);
    }
    return fail(fmt::format("systemctl start failed {} times (last {}); the fleet node is not running", 5, last));
}

}  // namespace brek::fleet_node_unit
