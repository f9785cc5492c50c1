#include "core_brief/core_brief.h"

#include "base/hook.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "decisions/decisions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace brek::core_brief {
namespace {

constexpr std::string_view kModule = "brek_core::core_brief";
constexpr std::string_view kMarker = "\n\n---\n\n**Handover state from your predecessor:**";

Hook<std::function<std::vector<Manifest>()>> s_manifests;
std::atomic<bool> s_keeper_started{false};

std::string trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

void start_thread(const char* name, std::function<void()> body) {
    try {
        std::thread([name, body = std::move(body)] {
            thread::set_current_name(name);
            body();
        }).detach();
    } catch (...) {
        // A thread that cannot start leaves the file as it was until the next refresh.
    }
}

}  // namespace

void set_manifest_reader(std::function<std::vector<Manifest>()> reader) { s_manifests.set(std::move(reader)); }

std::filesystem::path manager_home() {
    auto dir = paths::app_support_dir();
    return (dir ? *dir : paths::home() / ".local/share/BrekTerminal") / "manager";
}

std::vector<HelperLine> helper_lines(const std::vector<Manifest>& manifests, const std::optional<std::string>& settings) {
    nlohmann::json parsed = settings ? nlohmann::json::parse(*settings, nullptr, false) : nlohmann::json();
    if (parsed.is_discarded()) parsed = nullptr;
    std::vector<HelperLine> out;
    for (const auto& m : manifests) {
        HelperLine l{m.id, m.name, "", m.default_on};
        for (size_t i = 0; i < m.handles.size() && i < 3; ++i) l.handles += (i ? ", " : "") + m.handles[i];
        if (parsed.is_object()) {
            const auto helpers = parsed.find("helpers");
            if (helpers != parsed.end() && helpers->is_object()) {
                const auto entry = helpers->find(m.id);
                if (entry != helpers->end() && entry->is_object()) {
                    const auto on = entry->find("on");
                    if (on != entry->end() && on->is_boolean()) l.on = on->get<bool>();
                }
            }
        }
        out.push_back(std::move(l));
    }
    return out;
}

std::string render(const CoreData& d) {
    std::vector<std::string> lines = {
        "## Core (rebuilt at every start and handover)",
        "### Before you start (once)",
        "- Pending goals: `goals plan`, then `goals list project:<name>` for each project you look after.",
        "- The user: `memory list layer:user` (who they are, their preferences).",
    };
    if (d.open_decisions == 0) lines.push_back("- Waiting on the user's answer: nothing (`gate_status`).");
    else if (d.open_decisions == 1)
        lines.push_back("- 1 decision waiting on the user's answer: check `gate_status` and tell them.");
    else
        lines.push_back(fmt::format("- {} decisions waiting on the user's answer: check `gate_status` and tell them.",
                                    d.open_decisions));
    for (const char* l : {
             "### While you work",
             "- Watch for one-line hints (\"Related memory: \u2026\", \"Related rule: \u2026\"). When one appears, or before you "
             "act on something, search and fetch only what is relevant: `memory get id:` or `house_rule get id:` for a hint.",
             "- Memory: `memory search` (a project: `project:<name>`; decisions: `layer:decision`, keys `decision:*`; facts "
             "for every project: keys `system:*`).",
             "- Rules: `house_rule search query:<what you are about to do>`.",
             "- Passwords and keys: `secret list` for the names, `secret get name:<name>` for one value (never print it).",
             "- Backlog: `memory list category:next`. Schedules: `schedule list`.",
             "Helpers:",
         })
        lines.emplace_back(l);
    for (const auto& h : d.helpers)
        lines.push_back(fmt::format("- {}{}: {} \u2192 `converse session:\"{}\"`.", h.name, h.on ? "" : " (off)", h.handles, h.id));
    lines.emplace_back("- No other helper exists: if the user asks for one, say so.");
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string current() {
    std::optional<std::string> settings;
    if (std::getenv("HOME"))
        if (auto text = paths::read_file(paths::brek_home() / "helpers.json", 1 << 20)) settings = std::move(*text);
    std::vector<Manifest> manifests;
    if (auto reader = s_manifests.get(); reader && *reader) manifests = (*reader)();
    return render(CoreData{helper_lines(manifests, settings), decisions::open_list().size()});
}

Result<bool> ensure_core_in(const std::filesystem::path& folder, const std::string& text) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder / "BREK.md", ec)) return false;
    if (auto existing = paths::read_file(folder / "CORE.md"); existing && *existing == text) return false;
    BREK_TRY_VOID(paths::write_atomic(folder / "CORE.md", text, 0644));
    return true;
}

void refresh() {
    const auto folder = manager_home();
    const auto path = folder / "CORE.md";
    auto written = ensure_core_in(folder, current());
    if (!written) log::warn(kModule, "core_brief: could not write {}: {}", path.string(), written.error().message);
    else if (*written) log::info(kModule, "core_brief: refreshed {}", path.string());
}

void refresh_soon() { start_thread("core-brief", [] { refresh(); }); }

void start_keeper() {
    if (s_keeper_started.exchange(true)) {
        refresh_soon();
        return;
    }
    start_thread("core-brief-keeper", [] {
        for (;;) {
            refresh();
            std::this_thread::sleep_for(std::chrono::seconds(600));
        }
    });
}

std::string write_core_file(const std::filesystem::path& folder) {
    const auto text = current();
    const auto path = folder / "CORE.md";
    if (auto w = paths::write_atomic(path, text, 0644); !w)
        log::warn(kModule, "core_brief: could not write {}: {}", path.string(), w.error().message);
    else
        log::info(kModule, "core_brief: wrote {} ({} chars)", path.string(), text::to_utf32(text).size());
    return text;
}

std::string insert_into_brief(std::string_view briefing, std::string_view core) {
    if (text::trim(core).empty()) return std::string(briefing);
    const auto at = briefing.find(kMarker);
    if (at != std::string_view::npos)
        return std::string(briefing.substr(0, at)) + "\n\n" + trim_end(core) + std::string(briefing.substr(at));
    return trim_end(briefing) + "\n\n" + std::string(core);
}

}  // namespace brek::core_brief
