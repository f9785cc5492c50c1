// The secret tool: an agent on this computer lists the names in the user's
// secret store and reads one value. The store is the application's (reached
// through its secret callback); the core never keeps a value. A value goes to
// an agent only with the user's consent: a name the user allowed beforehand
// in ~/.brek/secret-grants.json, or a yes to the question this call puts in
// the user's decisions (and on the phone). A caller relayed from another
// machine is refused, and the read is logged with the proven session, never
// with the value.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/context.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/secret.h"
#include "mcp_handler/tools.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "decisions/decisions.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "brek_core::mcp";

std::atomic<int64_t> s_wait_ms{60'000};
std::atomic<uint64_t> s_ask_counter{0};

struct Ask {
    std::string id;
};

std::mutex s_asks_mutex;
// The question open (or answered, not yet used) for each session and name.
std::map<std::pair<int64_t, std::string>, Ask>& asks() {
    static auto* m = new std::map<std::pair<int64_t, std::string>, Ask>();
    return *m;
}

std::string string_member(const json& arguments, const char* key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

bool listed(const json& names, const std::string& name) {
    if (!names.is_array()) return false;
    for (const auto& n : names)
        if (n.is_string() && n.get<std::string>() == name) return true;
    return false;
}

// What the user allowed beforehand: {"names": [...]} for every agent of this
// computer, {"sessions": {"<id>": [...]}} for one session.
bool granted(int64_t session, const std::string& name) {
    auto text = paths::read_file(paths::brek_home() / "secret-grants.json", 1 << 20);
    if (!text) return false;
    json grants = json::parse(*text, nullptr, false);
    if (!grants.is_object()) return false;
    if (listed(grants.value("names", json()), name)) return true;
    const json sessions = grants.value("sessions", json());
    return sessions.is_object() && listed(sessions.value(std::to_string(session), json()), name);
}

enum class Consent { Given, Refused, Waiting };

// Puts the question to the user (once per session and name) and waits a while for the answer.
Consent ask_user(int64_t session, const std::string& label, const std::string& name, const std::string& reason) {
    const auto key = std::make_pair(session, name);
    std::string id;
    {
        std::lock_guard lock(s_asks_mutex);
        auto it = asks().find(key);
        if (it == asks().end()) {
            id = fmt::format("mac-ask-secret-{}-{}", session, ++s_ask_counter);
            asks()[key] = Ask{id};
            const std::string question =
                fmt::format("{} asks to read the secret '{}'{}. Allow this once?", label, name,
                            reason.empty() ? std::string() : " (" + text::trim(reason) + ")");
            decisions::open_mac_ask(id, "Secret request", question, true, false);
        } else {
            id = it->second.id;
        }
    }
    const auto until = Clock::now() + std::chrono::milliseconds(s_wait_ms.load());
    for (;;) {
        if (auto state = decisions::mac_ask_state(id)) {
            std::lock_guard lock(s_asks_mutex);
            asks().erase(key);
            // An approval is used up by the read it allowed; the next read asks again.
            return state->answer && *state->answer == "approve" ? Consent::Given : Consent::Refused;
        }
        if (Clock::now() >= until) return Consent::Waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

Result<std::string> tool_secret(const CallContext& call, const json& arguments) {
    const auto caller = proven_caller(call);
    if (call.relayed() || caller.relayed())
        return fail(fmt::format("secret: refused for a caller on '{}' — Mac and browser control are only for agents "
                                "on this Mac",
                                text::trim(call.origin_machine())));
    std::string action = "list";
    if (arguments.is_object() && arguments.contains("action") && arguments["action"].is_string())
        action = arguments["action"].get<std::string>();
    const std::string name = text::trim(string_member(arguments, "name"));
    if (action == "get" && name.empty()) return fail("secret: missing 'name' (see secret { action: \"list\" })");

    // Only the proven session is named; an id merely written into the arguments names nobody.
    const std::string label = caller.session_id ? fmt::format("Session {}", *caller.session_id) : "An agent";
    const std::string reason = string_member(arguments, "reason");
    if (action == "get") {
        if (!caller.session_id)
            return fail("secret: a value goes only to an agent session this computer can vouch for; call it from "
                        "the agent's own pane");
        if (!granted(*caller.session_id, name)) {
            switch (ask_user(*caller.session_id, label, name, reason)) {
                case Consent::Given:
                    break;
                case Consent::Refused:
                    return fail(fmt::format("secret: the user did not allow reading '{}'", name));
                case Consent::Waiting:
                    return fail(fmt::format("secret: waiting for the user to allow reading '{}' (asked in Brek's "
                                            "decisions and on the phone); call again once they have answered",
                                            name));
            }
        }
        log::info(kLog, "secret: '{}' read for session {} ({})", name, *caller.session_id,
                  reason.empty() ? "no reason given" : reason);
    }
    const json payload = {{"caller", label},
                          {"field", string_member(arguments, "field")},
                          {"name", name},
                          {"reason", reason}};
    return call_app_json(SECRET_FN, "secret", action, compact(payload));
}

std::optional<std::string> protected_secret(std::string_view name, std::string_view reason) {
    const json payload = {{"caller", "Brek (Gmail inbox)"}, {"name", std::string(name)}, {"reason", std::string(reason)}};
    auto answer = call_app_json(SECRET_FN, "secret", "get", compact(payload));
    if (!answer) return std::nullopt;
    json v = json::parse(*answer, nullptr, false);
    if (!v.is_object() || !v.contains("value") || !v["value"].is_string()) return std::nullopt;
    return v["value"].get<std::string>();
}

void add_secret_tools(ToolTable& table) {
    table.handler({"brek_secret", "secret"}, [](const CallContext& call, const json& arguments) {
        return tool_secret(call, arguments);
    });
}

namespace detail {
void set_secret_wait(std::chrono::milliseconds wait) { s_wait_ms = wait.count(); }
void forget_secret_asks() {
    std::lock_guard lock(s_asks_mutex);
    asks().clear();
}
}  // namespace detail

}  // namespace brek::mcp_handler
