#include "new_project/new_project.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"
#include "process.h"
#include "session_log/projects.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "tmux/ssh.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brek::new_project {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kLog = "brek_core::mcp_handler";

// The trust program another machine runs: the same rules as the local path below.
constexpr const char* kTrustProgram =
    "import json,os,sys\n"
    "p=os.path.expanduser('~/.claude.json')\n"
    "try:\n"
    "    d=json.load(open(p)) if os.path.exists(p) else {}\n"
    "except Exception:\n"
    "    sys.exit(0)\n"
    "if not isinstance(d,dict): sys.exit(0)\n"
    "ps=d.setdefault('projects',{})\n"
    "if not isinstance(ps,dict): sys.exit(0)\n"
    "e=ps.setdefault(sys.argv[1],{})\n"
    "if not isinstance(e,dict): sys.exit(0)\n"
    "if e.get('hasTrustDialogAccepted') is not True:\n"
    "    e['hasTrustDialogAccepted']=True\n"
    "    t=p+'.brek-tmp'\n"
    "    open(t,'w').write(json.dumps(d,indent=2))\n"
    "    os.replace(t,p)\n";

void trust_here(const std::string& folder) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    const fs::path file = fs::path(home) / ".claude.json";
    std::error_code ec;
    json doc = json::object();
    if (fs::exists(file, ec)) {
        auto text = paths::read_file(file);
        if (!text) return;
        doc = json::parse(*text, nullptr, false);
        if (!doc.is_object()) return;  // never overwrite what we cannot read
    }
    json& projects = doc["projects"];
    if (projects.is_null()) projects = json::object();
    if (!projects.is_object()) return;
    json& entry = projects[folder];
    if (entry.is_null()) entry = json::object();
    if (!entry.is_object()) return;
    if (entry.value("hasTrustDialogAccepted", json()) == true) return;
    entry["hasTrustDialogAccepted"] = true;
    // Written whole (a temporary file renamed into place): a crash leaves the old file or the new one.
    if (auto w = paths::write_atomic(file, doc.dump(2), 0600); !w)
        log::warn(kLog, "new_project: could not mark {} trusted: {}", folder, w.error().message);
}

std::optional<double> non_negative(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!(v >= 0)) return std::nullopt;
    return v;
}

std::optional<uint32_t> count(const json& o, const char* key) {
    auto v = non_negative(o, key);
    if (!v) return std::nullopt;
    const double r = std::round(*v);
    return r >= 4294967295.0 ? 4294967295u : uint32_t(r);
}

bool is_true(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string folder_name_for(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= '0' && c <= '9') out += char(c);
        else if (c >= 'a' && c <= 'z') out += char(c);
        else if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
        // Every byte of a non-ASCII character is a continuation of one run, so
        // "é" is one dash like a blank.
        else if (!out.empty() && out.back() != '-') out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

void ensure_project_trusted(std::string_view machine_id, const std::string& folder) {
    if (machine::is_local(machine_id)) {
        trust_here(folder);
        return;
    }
    auto target = session_tools::resolve_machine_id(machine_id);
    if (!target || target->is_local()) return;
    const std::string line =
        fmt::format("python3 -c {} {}", text::shell_quote(kTrustProgram), text::shell_quote(folder));
    if (auto r = tmux::ssh_command_with(*target->remote(), line, 10.0, false); !r)
        log::warn(kLog, "new_project: could not mark {} trusted on {}: {}", folder, machine_id, r.error().message);
}

Result<std::string> tool_new_project(const json& a, const session_tools::Caller& caller) {
    if (auto refused = session_tools::refuse_remote_caller(caller, "new_project")) return fail(*refused);
    auto it = a.find("name");
    const std::string name =
        it != a.end() && it->is_string() ? std::string(text::trim_unicode(it->get<std::string>())) : std::string();
    if (name.empty()) return fail("missing 'name' — a short project name");
    const std::string folder_name = folder_name_for(name);
    if (folder_name.empty()) return fail(fmt::format("'{}' has no letters or digits to make a folder name from", name));
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("HOME is not set");
    const fs::path folder = fs::path(home) / "projects" / folder_name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec)))
        return fail(fmt::format("{} already exists. Use it (search_projects query:'{}'), or pick another name.",
                                folder.string(), folder_name));
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("could not create {}: {}", folder.string(), ec.message()));

    std::string readme = fmt::format("# {}\n", name);
    if (auto idea = a.find("idea"); idea != a.end() && idea->is_string()) {
        const std::string text = std::string(text::trim_unicode(idea->get<std::string>()));
        if (!text.empty()) readme = fmt::format("# {}\n\n## The idea\n\n{}\n", name, text);
    }
    if (auto w = paths::write_atomic(folder / "README.md", readme, 0644); !w)
        return fail(fmt::format("could not write README.md: {}", w.error().message));

    process::Command git("git");
    git.add_args({"init", "-q"}).current_dir(folder);
    const auto ran = process::run(git, "", process::Deadline::after(std::chrono::seconds(30)), 1 << 20);
    const bool git_ok = ran && ran->success();

    if (auto reg = session_log::register_project("local", folder_name, folder.string()); !reg)
        return fail(fmt::format("made {} but could not register it: {}", folder.string(), reg.error().message));
    // The user made this project, so its agents may start without the trust question.
    trust_here(folder.string());

    json out = json::object();
    out["git"] = git_ok;
    out["machine_id"] = "local";
    out["next"] = fmt::format("delegate cwd:\"{}\" with the task, to put an agent to work there", folder.string());
    out["project_name"] = folder_name;
    out["project_path"] = text::utf8_lossy(folder.string());
    return out.dump();
}

std::optional<ProjectFitSignals> project_fit_from(const json& v) {
    if (!v.is_object()) return std::nullopt;
    ProjectFitSignals s;
    s.hours = non_negative(v, "hours");
    s.deadline_days = non_negative(v, "deadline_days");
    s.spend_usd = non_negative(v, "spend_usd");
    s.agents = count(v, "agents");
    s.machines = count(v, "machines");
    s.goals = count(v, "goals");
    s.recurring = is_true(v, "recurring");
    s.deploy = is_true(v, "deploy");
    return s;
}

}  // namespace brek::new_project
