// The Mac tool: named intents of the application's action engine (list them,
// run one, ask which privacy grants the application holds). The core knows no
// intent; it forwards the call to the application's Mac-exec callback with
// the proven caller's label, and when a run failed for want of a grant it
// adds the words that walk the user through granting it. Only an agent on
// this computer may use it.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include "base/text.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;

struct Permission {
    std::string_view service;
    std::string_view name;
    std::string_view reason;
};

// Service keys as the application reports them, with the name the user sees
// in the desktop's privacy settings and the reason the agent gives. The
// prompt is the desktop's permission dialog, so the words name the desktop.
constexpr std::array<Permission, 6> kPermissions = {{
    {"calendar", "Calendar", "To read your calendar I need Calendar access."},
    {"contacts", "Contacts", "To know who you mean I need Contacts access."},
    {"location", "Location", "To know where you are for this I need Location access."},
    {"fullDisk", "Full Disk Access", "To read your Messages I need Full Disk Access."},
    {"reminders", "Reminders", "To see and set your reminders I need Reminders access."},
    {"automationMail", "Automation for Mail", "To read and draft your mail I need permission to use Mail."},
}};

const Permission* permission_of(std::string_view service) {
    for (const auto& p : kPermissions)
        if (p.service == service) return &p;
    return nullptr;
}

json member_or(const json& arguments, const char* key, json fallback) {
    if (!arguments.is_object()) return fallback;
    auto it = arguments.find(key);
    return it == arguments.end() ? fallback : *it;
}

// The guidance for an answer that failed for want of a grant, or nothing when
// the answer is not such a failure (or names a service nobody knows).
std::optional<json> permission_guidance(const json& answer, const json& intent) {
    if (!answer.is_object() || !answer.contains("error")) return std::nullopt;
    std::string service;
    std::string state;
    const auto needs = answer.find("needs_permission");
    if (needs != answer.end() && needs->is_array() && !needs->empty()) {
        const json& first = (*needs)[0];
        if (!first.is_object() || !first.contains("service") || !first["service"].is_string()) return std::nullopt;
        service = first["service"].get<std::string>();
        if (first.contains("state") && first["state"].is_string()) state = first["state"].get<std::string>();
    } else {
        const auto status = answer.find("auth_status");
        if (status == answer.end() || !status->is_string()) return std::nullopt;
        state = status->get<std::string>();
        if (state == "authorized" || state == "full_access") return std::nullopt;
        const bool reminders = intent.is_string() && intent.get_ref<const std::string&>().starts_with("reminders.");
        service = reminders ? "reminders" : "calendar";
    }
    const Permission* p = permission_of(service);
    if (!p) return std::nullopt;

    json guidance = {{"permission", p->name}, {"state", state}};
    const bool undetermined = state.starts_with("undetermined") || state == "not_determined";
    if (undetermined && p->service != "fullDisk") {
        guidance["say"] = fmt::format("{} Your desktop will ask now: click Allow.", p->reason);
        guidance["then"] = "Run the same mac call again now; the desktop shows its prompt during the call.";
        guidance["how"] = "macos_prompt";
        return guidance;
    }
    if (p->service == "fullDisk")
        guidance["say"] =
            fmt::format("{} Click + in the window I'm opening and choose Brek; Brek restarts after.", p->reason);
    else
        guidance["say"] = fmt::format("{} Click Allow for {} in the window I'm opening.", p->reason, p->name);
    guidance["then"] =
        "Call mac {action:\"permissions\", args:{open:true}}, wait for the user to say done, then run the same mac "
        "call again.";
    guidance["how"] = "permissions_window";
    return guidance;
}

}  // namespace

Result<std::string> tool_mac(const CallContext& call, const json& arguments) {
    const auto caller = proven_caller(call);
    if (call.relayed() || caller.relayed())
        return fail(
            fmt::format("mac: refused for a caller on '{}' — Mac and browser control are only for agents on "
                        "this Mac",
                        text::trim(call.origin_machine())));
    std::string action = "list";
    if (arguments.is_object() && arguments.contains("action") && arguments["action"].is_string())
        action = arguments["action"].get<std::string>();

    // The application shows this label on its Allow panels: only a proven
    // session is named, so an agent cannot ask in another's name.
    const std::string label = caller.session_id ? fmt::format("Session {}", *caller.session_id) : "An agent";
    const json intent = member_or(arguments, "intent", nullptr);
    const json payload = {{"args", member_or(arguments, "args", json::object())},
                          {"caller", label},
                          {"domain", member_or(arguments, "domain", nullptr)},
                          {"intent", intent}};
    const std::string answer = BREK_TRY(
        call_app_json(MAC_EXEC_FN, "mac", action, payload.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (action != "run") return answer;

    json parsed = json::parse(answer, nullptr, false);
    auto guidance = permission_guidance(parsed, intent);
    if (!guidance) return answer;
    parsed["ask_user_for_permission"] = std::move(*guidance);
    try {
        return parsed.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return answer;
    }
}

void add_mac_exec_tools(ToolTable& table) {
    table.handler({"brek_mac", "mac"},
                  [](const CallContext& call, const json& arguments) { return tool_mac(call, arguments); });
}

}  // namespace brek::mcp_handler
