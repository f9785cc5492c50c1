// First-run setup's hand: the agent leading the user through setup lights the
// map of Brek's parts, finds and saves project folders, records preferences,
// shows (and in a voice setup speaks) its messages and moves the window from
// step to step, each through the application's web-preview callback.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/catalogue.h"
#include "mcp_handler/setup.h"
#include "mcp_handler/tools.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace brek::mcp_handler {

Hook<SetupServices> SETUP_SERVICES;

namespace {

using json = nlohmann::json;
using namespace schema;

constexpr std::array<std::string_view, 15> kEvents = {
    "setup.started",      "setup.projects_found", "setup.file_opened",  "setup.agent_started",
    "setup.agent_reported", "setup.goal_done",    "setup.code_search",  "setup.memory",
    "setup.journal",      "setup.voice_on",       "setup.machine_added", "setup.phone_paired",
    "setup.mac_app",      "setup.notifications_ok", "setup.done"};
constexpr std::array<std::string_view, 4> kSteps = {"projects", "preferences", "permissions", "done"};

struct Preference {
    std::string_view name;
    std::array<std::string_view, 2> values;
};
constexpr std::array<Preference, 3> kPreferences = {
    Preference{"look", {"light", "dark"}}, Preference{"agent", {"claude", "codex"}}, Preference{"voice", {"on", "off"}}};

template <size_t N>
std::string joined(const std::array<std::string_view, N>& items, std::string_view glue) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += glue;
        out += item;
    }
    return out;
}

std::string write(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* member(const json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

Result<std::string> event(const json& arguments) {
    const json* name = member(arguments, "name");
    if (!name || !name->is_string()) return fail("setup: missing 'name'");
    const std::string trimmed = text::trim(name->get_ref<const std::string&>());
    if (std::find(kEvents.begin(), kEvents.end(), trimmed) == kEvents.end())
        return fail("setup: unknown event '" + trimmed + "'; one of: " + joined(kEvents, ", "));
    json detail = json::object();
    if (const json* given = member(arguments, "detail"); given && !given->is_null()) {
        if (!given->is_object()) return fail("setup: 'detail' must be an object");
        detail = *given;
    }
    BREK_TRY(call_web_preview("setup_event", trimmed + "\n" + write(detail)));
    return std::string("ok");
}

Result<std::string> say(const json& arguments) {
    const json* text_member = member(arguments, "text");
    const std::string said = text_member && text_member->is_string() ? text::trim(text_member->get_ref<const std::string&>()) : "";
    if (said.empty()) return fail("say: missing 'text'");
    auto answer = BREK_TRY(call_web_preview("setup_say", said));
    return web_preview_reply(answer);
}

Result<std::string> step(const json& arguments) {
    const json* name = member(arguments, "name");
    const std::string trimmed = name && name->is_string() ? text::trim(name->get_ref<const std::string&>()) : "";
    if (std::find(kSteps.begin(), kSteps.end(), trimmed) == kSteps.end())
        return fail("step: name is one of " + joined(kSteps, ", "));
    auto answer = BREK_TRY(call_web_preview("setup_step", trimmed));
    return web_preview_reply(answer);
}

Result<std::string> find_projects() {
    auto services = SETUP_SERVICES.get();
    if (!services || !services->find_projects) return fail("find_projects: the project finder is not running");
    std::string found = BREK_TRY(services->find_projects());
    // The window shows what was found; its answer changes nothing here.
    (void)call_web_preview("setup_found_projects", found);
    return found;
}

Result<std::string> save_projects(const json& arguments) {
    const json* folders = member(arguments, "folders");
    if (!folders || !folders->is_array()) return fail("save_projects: missing 'folders' (a list of paths)");
    std::vector<std::string> entries;
    for (const auto& f : *folders) {
        if (f.is_string()) entries.push_back(f.get<std::string>());
    }
    auto services = SETUP_SERVICES.get();
    if (!services || !services->check_folders) return fail("save_projects: the project finder is not running");
    auto [kept, ok] = services->check_folders(entries);
    if (!ok) {
        std::string missing;
        for (const auto& m : kept) missing += (missing.empty() ? "" : ", ") + m;
        return fail("save_projects: no folder at " + missing + "; nothing was saved");
    }
    if (kept.empty()) return fail("save_projects: the list is empty; nothing was saved");
    auto answer = BREK_TRY(call_web_preview("setup_save_projects", write(json(kept))));
    BREK_TRY(web_preview_reply(answer));
    std::string list;
    for (const auto& k : kept) list += (list.empty() ? "" : ", ") + k;
    return "saved " + std::to_string(kept.size()) + " folder(s): " + list;
}

Result<std::string> set_preference(const json& arguments) {
    const json* name = member(arguments, "name");
    if (!name || !name->is_string()) return fail("set_preference: missing 'name' (look, agent or voice)");
    const std::string which = text::trim(name->get_ref<const std::string&>());
    const json* value = member(arguments, "value");
    if (!value || !value->is_string()) return fail("set_preference: missing 'value'");
    const std::string chosen = text::ascii_lower(text::trim(value->get_ref<const std::string&>()));
    auto preference = std::find_if(kPreferences.begin(), kPreferences.end(),
                                   [&](const Preference& p) { return p.name == which; });
    if (preference == kPreferences.end())
        return fail("set_preference: unknown name '" + which + "'; one of: look, agent, voice");
    if (std::find(preference->values.begin(), preference->values.end(), chosen) == preference->values.end())
        return fail("set_preference: " + which + " takes " + joined(preference->values, " or "));
    auto answer = BREK_TRY(call_web_preview("setup_set_preference", which + "\n" + chosen));
    return web_preview_reply(answer);
}

json setup_entry() {
    json p = json::object();
    p["action"] = with_enum(prop("string", "Default 'event'."),
                            {"event", "find_projects", "save_projects", "set_preference", "say", "step"});
    p["name"] = prop("string",
                     "For 'event': the map event, one of the names above. For 'set_preference': look, agent or voice. "
                     "For 'step': projects, preferences, permissions or done.");
    p["detail"] = prop("object",
                       "For 'event': the event's fields, e.g. {count: 14} for setup.projects_found. Omit for events "
                       "without fields.");
    p["folders"] = array_of("string", "For 'save_projects': the folders, e.g. [\"~/Documents/code\", \"~/thesis-analysis\"].");
    p["value"] = prop("string", "For 'set_preference': the value.");
    p["text"] = prop("string", "For 'say': what to say, the same words as your message.");
    return entry(
        "setup",
        "First-run setup only. action 'event' lights a part of the map of Brek shown beside the setup chat, the "
        "moment that part is used for real. Names: setup.started (your first call in setup), setup.projects_found "
        "{count}, setup.file_opened {path}, setup.agent_started {name, goal}, setup.agent_reported {name}, "
        "setup.goal_done {name}, setup.code_search, setup.memory, setup.journal, setup.voice_on, setup.machine_added, "
        "setup.phone_paired, setup.mac_app, setup.notifications_ok, setup.done (setup is over; hides the map). action "
        "'find_projects' searches the user's home folder for project folders (ONLY after the user said yes to the "
        "search); it returns folders with project counts. action 'save_projects' {folders:[paths]} saves the folders "
        "Brek lists projects from (each must exist; the first one is the main folder). action 'set_preference' {name: "
        "look|agent|voice, value: light|dark, claude|codex, on|off}. action 'say' {text} shows your message in the "
        "setup window, and in a voice setup also speaks it and then listens; the answer arrives as a "
        "[voice:transcript] or [setup:reply] line. action 'step' {name: projects|preferences|permissions|done} "
        "switches the setup window to that step.",
        std::move(p), Required::Absent);
}

}  // namespace

Result<std::string> tool_setup(const json& arguments) {
    const json* action = member(arguments, "action");
    const std::string verb = action && action->is_string() ? action->get<std::string>() : std::string("event");
    if (verb == "event") return event(arguments);
    if (verb == "find_projects") return find_projects();
    if (verb == "save_projects") return save_projects(arguments);
    if (verb == "set_preference") return set_preference(arguments);
    if (verb == "say") return say(arguments);
    if (verb == "step") return step(arguments);
    return fail("Unknown setup action: " + verb);
}

void add_setup_tools(ToolTable& table) {
    table.entry(16, setup_entry);
    table.handler({"brek_setup", "setup"},
                  [](const CallContext&, const json& arguments) { return tool_setup(arguments); });
}

}  // namespace brek::mcp_handler
