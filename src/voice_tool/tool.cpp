// The voice tool's floor actions: start, speak, end, status, release and call,
// the retired await and request, the card for a session below a Manager and
// the carry to the Mac that holds the voice.

#include "voice_tool/voice_tool.h"

#include "base/log.h"
#include "base/text.h"
#include "floor/floor.h"
#include "manager_call/manager_call.h"
#include "receipts/receipts.h"
#include "session_log/records.h"
#include "user_route/user_route.h"

#include <fmt/format.h>

namespace brek::voice_tool {

Result<std::string> tool_voice_choice(const VoiceCaller& caller, const std::string& action,
                                      const nlohmann::json& arguments);

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLog = "brek_core::mcp_handler";

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parsed_or_empty(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    return parsed.is_discarded() ? json::object() : parsed;
}

// The floor as JSON, or none when it cannot be read, is refused or is not JSON.
std::optional<json> read_floor(std::string_view base) {
    auto reply = bridge_get(std::string(base) + "/floor", 2s);
    if (!reply || reply->status >= 400) return std::nullopt;
    json parsed = json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& arguments, std::string_view key) {
    const json* v = member(arguments, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The user gave this caller the floor: speaking plays rather than becoming a card.
bool holds_given_floor(const VoiceCaller& caller, std::string_view base) {
    auto owner = voice_owner_for_call(caller);
    if (!owner) return false;
    auto floor = read_floor(base);
    if (!floor) return false;
    const json* mode = member(*floor, "mode");
    if (!mode || !mode->is_boolean() || !mode->get<bool>()) return false;
    const json* holder = member(*floor, "owner");
    bool held = holder && holder->is_string() && !owner->empty() && floor::same_owner(holder->get<std::string>(), *owner);
    if (!held) {
        const json* ref = member(*floor, "owner_ref");
        if (ref && ref->is_string() && !ref->get<std::string>().empty()) {
            auto mine = owner_to_ref(*owner);
            held = mine && *mine == ref->get<std::string>();
        }
    }
    if (held) log::info(kLog, "[voice] {} holds the floor the user gave it; speak plays, not routed", *owner);
    return held;
}

// The card to the caller's Manager, when the caller has one: its answer, else none.
std::optional<Result<std::string>> route_card(const VoiceCaller& caller, const std::string& action,
                                              const json& arguments) {
    std::string verb;
    std::string detail;
    if (action == "call") {
        verb = "wants to ring the user's phone";
        detail = text_or_empty(arguments, "reason");
    } else if (action == "start") {
        verb = "wants a voice session with the user";
        detail = text_or_empty(arguments, "reason");
    } else {
        verb = "would say";
        detail = text_or_empty(arguments, "text");
    }
    const std::string label = "voice " + action;
    const std::string card = user_route::card_body(label, verb, detail);
    if (!caller.session_id) return std::nullopt;
    auto record = user_route::sender_record(caller.session_id, "", std::nullopt);
    if (!record) return std::nullopt;
    const auto route = user_route::route_for(record);
    if (route.is_user() || !route.target()) return std::nullopt;
    auto inbox_id = user_route::send_card(*record, *route.target(), card);
    if (!inbox_id) return Result<std::string>(std::unexpected(inbox_id.error()));
    return Result<std::string>(user_route::routed_reply(route, label, *inbox_id).dump());
}

Result<std::string> unreachable(const Error& error) { return fail("voice-bridge unreachable: " + error.message); }

Result<std::string> action_start(const VoiceCaller& caller, std::string_view base) {
    const std::string owner = BREK_TRY(voice_owner_for_call(caller));
    auto reply = bridge_post(std::string(base) + "/session/start", json{{"owner", owner}}, 2s);
    if (!reply) return unreachable(reply.error());
    const std::string body = compact(parsed_or_empty(reply->body));
    if (reply->status < 400) return body;
    return voice_start_result(reply->status, body);
}

Result<std::string> action_speak(const VoiceCaller& caller, const json& arguments, std::string_view base) {
    const json* text = member(arguments, "text");
    if (!text || !text->is_string()) return fail("missing 'text' for speak");
    const std::string owner = BREK_TRY(voice_owner_for_call(caller));
    const auto origin = voice_origin_for_call(caller, arguments);
    json body = json::object();
    body["owner"] = owner;
    body["text"] = *text;
    body["origin"] = origin ? json(*origin) : json(nullptr);
    auto reply = bridge_post(std::string(base) + "/speak", body, 16s);
    if (!reply) return unreachable(reply.error());
    const json answer = parsed_or_empty(reply->body);
    const json* status = member(answer, "status");
    const std::string status_text = status && status->is_string() ? status->get<std::string>() : std::string();
    if (reply->status < 400) {
        if (speak_counts_as_heard(status_text)) receipts::spoken(caller.session_id, text->get<std::string>());
        return compact(answer);
    }
    const json* hint = member(answer, "hint");
    const std::string hint_text =
        hint && hint->is_string() && !hint->get<std::string>().empty() ? " — " + hint->get<std::string>() : "";
    return fail(fmt::format("voice speak FAILED ({}): nothing was spoken — http {} {}{}",
                            status && status->is_string() ? status_text : "failed", reply->status, compact(answer),
                            hint_text));
}

Result<std::string> action_end(const VoiceCaller& caller, const json& arguments, std::string_view base) {
    const std::string owner = BREK_TRY(voice_owner_for_call(caller));
    const json* force = member(arguments, "force");
    const bool forced = force && force->is_boolean() && force->get<bool>();
    auto reply = bridge_post(std::string(base) + "/session/end", json{{"owner", owner}, {"force", forced}}, 2s);
    if (!reply) return unreachable(reply.error());
    json answer = parsed_or_empty(reply->body);
    if (reply->status < 400) return compact(answer);
    return compact(json{{"http_status", reply->status}, {"result", std::move(answer)}});
}

Result<std::string> action_status(std::string_view base) {
    auto reply = bridge_get(std::string(base) + "/session", 2s);
    if (!reply) return unreachable(reply.error());
    if (reply->status >= 400) return fail(fmt::format("voice-bridge unreachable: HTTP {}", reply->status));
    json session;
    try {
        session = json::parse(reply->body);
    } catch (const json::parse_error& e) {
        return fail(fmt::format("invalid status response: {}", e.what()));
    }
    if (session.is_object()) {
        auto floor = read_floor(base);
        session["floor"] = floor ? *floor : json(nullptr);
    }
    return session.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<std::string> action_release(const VoiceCaller& caller, std::string_view base) {
    const std::string owner = BREK_TRY(voice_owner_for_call(caller));
    return compact(BREK_TRY(voice_bridge_post(base, json{{"owner", owner}})));
}

Result<std::string> action_call(const VoiceCaller& caller, const json& arguments, std::string_view base) {
    if (!caller.session_id) return fail("voice call needs the caller's session identity");
    const int64_t id = BREK_TRY(session_log::canonical_session_id(*caller.session_id));
    auto row = BREK_TRY(session_log::load_session(id));
    if (!row) return fail(fmt::format("no session {}", id));
    auto rang = manager_call::call(arguments, *row, base,
                                   caller.proven ? manager_call::Caller::Proven : manager_call::Caller::Claimed);
    if (!rang) return fail(rang.error());
    return *rang;
}

}  // namespace

Result<std::string> voice_start_result(int status, const std::string& body) {
    if (status >= 200 && status <= 299) return body;
    return fail(fmt::format("voice start failed (HTTP {}): {}", status, body));
}

bool speak_counts_as_heard(std::string_view status) { return status == "speaking"; }

std::optional<Result<std::string>> forward_voice_if_remote(const VoiceCaller& caller, const json& arguments,
                                                           std::string_view base) {
    // A call carried here is never carried on: that would loop between Macs.
    if (caller.owner_ref) return std::nullopt;
    const FleetLink link = fleet_link();
    const auto self = link.self_name();
    if (!self) return std::nullopt;
    auto floor = read_floor(base);
    if (!floor) return std::nullopt;
    const json* machine = member(*floor, "voice_machine");
    if (!machine || !machine->is_string() || machine->get<std::string>().empty() || machine->get<std::string>() == *self)
        return std::nullopt;
    const std::string there = machine->get<std::string>();

    std::string origin_ref;
    std::optional<std::string> origin_owner;
    if (auto owner = voice_owner_for_call(caller)) {
        auto ref = owner_to_ref(*owner);
        if (!ref)
            return Result<std::string>(
                fail(fmt::format("the voice is on {}, but this session has no fleet name to speak there as", there)));
        origin_ref = *ref;
        origin_owner = *owner;
    } else {
        if (!caller.session_id) return Result<std::string>(std::unexpected(owner.error()));
        origin_ref = fmt::format("{}/id:{}", *self, *caller.session_id);
    }
    json carried = arguments.is_object() ? arguments : json::object();
    for (const char* key : {"from_session_id", "from_id", "from_session", "origin_machine", "owner_ref", "origin_owner"})
        carried.erase(key);
    if (origin_owner) carried["origin_owner"] = *origin_owner;

    auto answer = link.call_tool_on(there, "voice", carried, origin_ref, std::chrono::seconds(150));
    if (!answer)
        return Result<std::string>(
            fail(fmt::format("voice is on {}; carrying the call there failed: {}", there, answer.error().message)));
    if (answer->is_error) return Result<std::string>(fail(answer->text));
    return Result<std::string>(answer->text);
}

Result<std::string> tool_voice(const VoiceCaller& caller, const json& arguments) {
    const json* action_value = member(arguments, "action");
    if (!action_value || !action_value->is_string()) return fail("missing 'action'");
    const std::string action = action_value->get<std::string>();
    if (action == "voices" || action == "set_voice") return tool_voice_choice(caller, action, arguments);

    const std::string base = voice_bridge_base();
    if (action == "call" || action == "start" || action == "speak") {
        const bool plays = action == "speak" && holds_given_floor(caller, base);
        if (!plays)
            if (auto routed = route_card(caller, action, arguments)) return std::move(*routed);
    }
    if (action != "call" && action != "status")
        if (auto carried = forward_voice_if_remote(caller, arguments, base)) return std::move(*carried);

    if (action == "start") return action_start(caller, base);
    if (action == "speak") return action_speak(caller, arguments, base);
    if (action == "end") return action_end(caller, arguments, base);
    if (action == "status") return action_status(base);
    if (action == "release") return action_release(caller, base);
    if (action == "call") return action_call(caller, arguments, base);
    if (action == "await" || action == "request")
        return fail(
            "voice request/await were removed (no raised hands). To ASK the user something use await_human; to "
            "REPORT use notify_user (a message). The user chooses whom to talk to; you get [voice:granted] when "
            "they do.");
    return fail(fmt::format(
        "Unknown voice action: {}. Use request, await, release, start, speak, end, status, or call.", action));
}

}  // namespace brek::voice_tool
