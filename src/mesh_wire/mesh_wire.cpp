#include "mesh_wire/mesh_wire.h"

#include "agent_inbox/agent_inbox.h"
#include "base/json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <span>

namespace brek::mesh {
namespace {

using nlohmann::json;

enum class T { Str, Int, Uint, U16, U32, Number, Any, StrArr, Role, Formats, Bool, AnyArr, Nodes, Row, Rows, Entries, Entry, Terminals };
enum class P { R, D, O };  // request presences: required, defaulted, optional
enum class M { V, N, O };  // response marks: always a value, null when absent, omitted when absent

struct ReqMember {
    const char* name;
    T type;
    P presence;
};
struct ReqSpec {
    const char* tag;
    const char* variant;
    std::vector<ReqMember> members;
};
struct RespMember {
    const char* name;
    T type;
    M mark;
};
struct RespSpec {
    const char* tag;
    const char* variant;
    std::vector<RespMember> members;
    std::vector<const char*> required;
};

const std::vector<ReqSpec>& requests() {
    static const std::vector<ReqSpec> specs = {
        {"register", "Register",
         {{"session", T::Str, P::R}, {"machine", T::Str, P::R}, {"project", T::Str, P::D}, {"project_path", T::Str, P::D},
          {"role", T::Role, P::D}}},
        {"unregister", "Unregister", {{"session", T::Str, P::R}}},
        {"send", "Send",
         {{"from", T::Str, P::R}, {"from_machine", T::Str, P::O}, {"from_id", T::Int, P::O}, {"to", T::Str, P::R},
          {"to_machine", T::Str, P::O}, {"to_id", T::Int, P::O}, {"text", T::Str, P::R}, {"message_id", T::Str, P::O}}},
        {"publish", "Publish", {{"topic", T::Str, P::R}, {"payload", T::Any, P::R}}},
        {"list_nodes", "ListNodes", {}},
        {"ping", "Ping", {}},
        {"health", "Health", {{"nonce", T::Str, P::R}}},
        {"delivery_status", "DeliveryStatus", {{"inbox_id", T::Int, P::R}}},
        {"notify", "Notify",
         {{"from", T::Str, P::D}, {"from_machine", T::Str, P::O}, {"session", T::Str, P::D}, {"machine", T::Str, P::O},
          {"session_id", T::Int, P::O}, {"kind", T::Str, P::D}, {"title", T::Str, P::R}, {"body", T::Str, P::D},
          {"identifier", T::Str, P::O}, {"subtitle", T::Str, P::O}}},
        {"inbox_fetch", "InboxFetch",
         {{"session", T::Str, P::D}, {"machine", T::Str, P::D}, {"session_id", T::Int, P::O}, {"since_id", T::Int, P::D},
          {"limit", T::Int, P::O}}},
        {"inbox_mark_delivered", "InboxMarkDelivered", {{"id", T::Int, P::R}}},
        {"subscribe", "Subscribe",
         {{"session", T::Str, P::R}, {"machine", T::Str, P::R}, {"since_id", T::Int, P::D}, {"kinds", T::StrArr, P::O},
          {"session_id", T::Int, P::O}}},
        {"unsubscribe", "Unsubscribe", {{"stream_id", T::Str, P::R}}},
        {"list_terminals", "ListTerminals", {}},
        {"terminal_subscribe", "TerminalSubscribe", {{"session_id", T::Str, P::R}}},
        {"terminal_unsubscribe", "TerminalUnsubscribe", {{"session_id", T::Str, P::R}}},
        {"terminal_input", "TerminalInput", {{"session_id", T::Str, P::R}, {"bytes_b64", T::Str, P::R}}},
        {"terminal_resize", "TerminalResize", {{"session_id", T::Str, P::R}, {"cols", T::U16, P::R}, {"rows", T::U16, P::R}}},
        {"terminal_attach", "TerminalAttach", {{"session_id", T::Str, P::R}}},
        {"transcript_fetch", "TranscriptFetch",
         {{"session", T::Str, P::D}, {"machine", T::Str, P::D}, {"session_id", T::Int, P::O},
          {"before_ts", T::Number, P::O}, {"after_ts", T::Number, P::O}, {"limit", T::Int, P::O}}},
        {"transcript_subscribe", "TranscriptSubscribe",
         {{"tmux_name", T::Str, P::D}, {"machine_id", T::Str, P::O}, {"session_id", T::Int, P::O}}},
        {"transcript_unsubscribe", "TranscriptUnsubscribe", {{"tmux_name", T::Str, P::O}, {"machine_id", T::Str, P::O}}},
        {"clipboard_set", "ClipboardSet",
         {{"from_machine", T::Str, P::D}, {"ts_ms", T::Uint, P::D}, {"hash", T::Str, P::D}, {"formats", T::Formats, P::R}}},
        {"hello", "Hello", {{"client_id", T::Str, P::D}, {"epoch", T::Str, P::D}, {"last_seq", T::Uint, P::D}}},
        {"preview_fetch", "PreviewFetch",
         {{"preview_id", T::Str, P::R}, {"offset", T::Uint, P::D}, {"length", T::Uint, P::D}}},
        {"hub_set", "HubSet",
         {{"host", T::Str, P::R}, {"hosts", T::StrArr, P::D}, {"set_at_ms", T::Number, P::R}, {"set_by", T::Str, P::D}}},
        {"decision_answer", "DecisionAnswer", {{"id", T::Str, P::R}, {"answer", T::Str, P::R}}},
        {"receipt", "Receipt", {{"key", T::Str, P::R}, {"state", T::Str, P::R}, {"device", T::Str, P::D}}},
        {"voice_cues", "VoiceCues", {{"have", T::Str, P::O}}},
        {"voice_set", "VoiceSet", {{"id", T::Str, P::R}}},
        {"interrupt", "Interrupt",
         {{"session_id", T::Int, P::R}, {"from", T::Str, P::O}, {"from_machine", T::Str, P::O}, {"message", T::Str, P::O}}},
    };
    return specs;
}

const std::vector<RespSpec>& responses() {
    static const std::vector<RespSpec> specs = {
        {"registered", "Registered", {{"session", T::Str, M::V}}, {"session"}},
        {"delivered", "Delivered", {{"to", T::Str, M::V}}, {"to"}},
        {"delivery_receipt", "DeliveryReceipt",
         {{"to", T::Str, M::V}, {"inbox_id", T::Int, M::V}, {"job_id", T::Int, M::N}, {"state", T::Str, M::V}},
         {"to", "inbox_id", "state"}},
        {"queued_for_manager", "QueuedForManager", {}, {}},
        {"node_list", "NodeList", {{"nodes", T::Nodes, M::V}}, {"nodes"}},
        {"pong", "Pong", {}, {}},
        {"health", "Health",
         {{"service", T::Str, M::V}, {"protocol_version", T::U32, M::V}, {"epoch", T::Str, M::V}, {"nonce", T::Str, M::V}},
         {"service", "protocol_version", "epoch", "nonce"}},
        {"notify_delivered", "NotifyDelivered",
         {{"desktop", T::Bool, M::V}, {"subscribers", T::Uint, M::V}, {"receipt", T::Str, M::O}},
         {"desktop", "subscribers"}},
        {"inbox_rows", "InboxRows", {{"rows", T::Rows, M::V}}, {"rows"}},
        {"ok", "Ok", {}, {}},
        {"error", "Error", {{"message", T::Str, M::V}}, {"message"}},
        {"subscribed", "Subscribed", {{"stream_id", T::Str, M::V}}, {"stream_id"}},
        {"inbox_row", "InboxRow", {{"stream_id", T::Str, M::V}, {"row", T::Row, M::V}}, {"stream_id", "row"}},
        {"notify_event", "NotifyEvent",
         {{"stream_id", T::Str, M::V}, {"from", T::Str, M::V}, {"from_machine", T::Str, M::N}, {"session", T::Str, M::V},
          {"machine", T::Str, M::N}, {"session_id", T::Int, M::N}, {"kind", T::Str, M::V}, {"title", T::Str, M::V},
          {"body", T::Str, M::V}, {"identifier", T::Str, M::N}, {"subtitle", T::Str, M::N}, {"receipt", T::Str, M::O}},
         {"stream_id", "from", "session", "kind", "title", "body"}},
        {"gap", "Gap", {{"stream_id", T::Str, M::V}, {"since_id", T::Int, M::V}}, {"stream_id", "since_id"}},
        {"interrupted", "Interrupted", {{"session_id", T::Int, M::V}, {"detail", T::Str, M::V}}, {"session_id"}},
        {"world_snapshot", "WorldSnapshot",
         {{"epoch", T::Str, M::V}, {"seq", T::Uint, M::V}, {"sessions", T::AnyArr, M::V}, {"hands", T::AnyArr, M::V},
          {"needs_you", T::AnyArr, M::V}, {"presence", T::Any, M::V}, {"previews", T::AnyArr, M::V}, {"hub", T::Any, M::V},
          {"decisions", T::AnyArr, M::V}, {"voice_cues", T::Any, M::V}, {"voices", T::Any, M::V},
          {"artifacts_url", T::Str, M::O}},
         {"epoch", "seq"}},
        {"world_resume", "WorldResume", {{"epoch", T::Str, M::V}, {"seq", T::Uint, M::V}, {"hub", T::Any, M::V}},
         {"epoch", "seq"}},
        {"preview_chunk", "PreviewChunk",
         {{"preview_id", T::Str, M::V}, {"offset", T::Uint, M::V}, {"data_b64", T::Str, M::V}, {"bytes", T::Uint, M::V},
          {"eof", T::Bool, M::V}},
         {"preview_id", "offset", "data_b64", "bytes", "eof"}},
        {"preview_url", "PreviewUrl", {{"preview_id", T::Str, M::V}, {"url", T::Str, M::V}}, {"preview_id", "url"}},
        {"preview_error", "PreviewError",
         {{"preview_id", T::Str, M::V}, {"reason", T::Str, M::V}, {"message", T::Str, M::V}},
         {"preview_id", "reason", "message"}},
        {"decision_closed", "DecisionClosed", {{"id", T::Str, M::V}, {"answer", T::Str, M::N}, {"by", T::Str, M::V}},
         {"id", "by"}},
        {"receipt_ack", "ReceiptAck", {{"key", T::Str, M::V}, {"status", T::Str, M::V}}, {"key", "status"}},
        {"voice_cues", "VoiceCuesReply",
         {{"voice", T::Str, M::N}, {"sha", T::Str, M::N}, {"unchanged", T::Bool, M::O}, {"muted_b64", T::Str, M::O},
          {"unmuted_b64", T::Str, M::O}},
         {}},
        {"voice_set_ack", "VoiceSetAck", {{"id", T::Str, M::V}, {"status", T::Str, M::V}}, {"id", "status"}},
        {"world_event", "WorldEvent",
         {{"epoch", T::Str, M::V}, {"seq", T::Uint, M::V}, {"kind", T::Str, M::V}, {"payload", T::Any, M::V}},
         {"epoch", "seq", "kind", "payload"}},
        {"terminal_list", "TerminalList", {{"terminals", T::Terminals, M::V}}, {"terminals"}},
        {"terminal_image", "TerminalImage",
         {{"session_id", T::Str, M::V}, {"image_b64", T::Str, M::V}, {"width", T::U32, M::V}, {"height", T::U32, M::V}},
         {"session_id", "image_b64", "width", "height"}},
        {"terminal_pty_init", "TerminalPtyInit",
         {{"session_id", T::Str, M::V}, {"cols", T::U16, M::V}, {"rows", T::U16, M::V}}, {"session_id", "cols", "rows"}},
        {"terminal_pty_bytes", "TerminalPtyBytes", {{"session_id", T::Str, M::V}, {"bytes_b64", T::Str, M::V}},
         {"session_id", "bytes_b64"}},
        {"terminal_displaced", "TerminalDisplaced", {{"session_id", T::Str, M::V}}, {"session_id"}},
        {"terminal_error", "TerminalError", {{"session_id", T::Str, M::V}, {"message", T::Str, M::V}},
         {"session_id", "message"}},
        {"terminal_attach_started", "TerminalAttachStarted", {{"session_id", T::Str, M::V}, {"status", T::Str, M::V}},
         {"session_id", "status"}},
        {"transcript_page", "TranscriptPage",
         {{"session", T::Str, M::V}, {"machine", T::Str, M::V}, {"entries", T::Entries, M::V}, {"has_more", T::Bool, M::V},
          {"next_before_ts", T::Number, M::N}},
         {"session", "machine", "entries", "has_more"}},
        {"transcript_subscribed", "TranscriptSubscribed",
         {{"session", T::Str, M::V}, {"machine", T::Str, M::N}, {"session_id", T::Int, M::N}, {"seq", T::Uint, M::V}},
         {"session", "seq"}},
        {"transcript_delta", "TranscriptDelta",
         {{"session", T::Str, M::V}, {"machine", T::Str, M::V}, {"session_id", T::Int, M::N}, {"seq", T::Uint, M::V},
          {"entry", T::Entry, M::V}},
         {"session", "machine", "seq"}},
    };
    return specs;
}

template <typename Spec>
const Spec* find_spec(const std::vector<Spec>& specs, std::string_view tag) {
    for (const auto& s : specs)
        if (tag == s.tag) return &s;
    return nullptr;
}

// How a wrong value is described: "string \"12\"", "integer `70000`", ...
std::string found(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::array: return "a sequence";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

std::string expected_name(T t) {
    switch (t) {
        case T::Str: return "a string";
        case T::Int: return "i64";
        case T::Uint: return "u64";
        case T::U16: return "u16";
        case T::U32: return "u32";
        case T::Number: return "f64";
        case T::Bool: return "a boolean";
        case T::Role: return "variant identifier";
        case T::Row: case T::Entry: return "a map";
        default: return "a sequence";
    }
}

Error invalid_type(const json& v, T t) { return Error(fmt::format("invalid type: {}, expected {}", found(v), expected_name(t))); }
Error invalid_value(const json& v, T t) {
    return Error(fmt::format("invalid value: {}, expected {}", found(v), expected_name(t)));
}

Result<Json> check_records(const json& v, T record);

// Checks one value against its type and gives it in wire form.
Result<Json> check(const json& v, T t) {
    switch (t) {
        case T::Str:
            if (!v.is_string()) return std::unexpected(invalid_type(v, t));
            return Json(v.get<std::string>());
        case T::Int:
            if (v.is_number_unsigned()) {
                if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::unexpected(invalid_value(v, t));
                return Json(v.get<int64_t>());
            }
            if (!v.is_number_integer()) return std::unexpected(invalid_type(v, t));
            return Json(v.get<int64_t>());
        case T::Uint:
        case T::U16:
        case T::U32: {
            if (!v.is_number_integer()) return std::unexpected(invalid_type(v, t));
            if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return std::unexpected(invalid_value(v, t));
            uint64_t n = v.get<uint64_t>();
            if ((t == T::U16 && n > 0xFFFF) || (t == T::U32 && n > 0xFFFFFFFFull)) return std::unexpected(invalid_value(v, t));
            return Json(n);
        }
        case T::Number:
            if (!v.is_number()) return std::unexpected(invalid_type(v, t));
            return Json(v.get<double>());
        case T::Bool:
            if (!v.is_boolean()) return std::unexpected(invalid_type(v, t));
            return Json(v.get<bool>());
        case T::Any: return Json(v);
        case T::AnyArr:
            if (!v.is_array()) return std::unexpected(invalid_type(v, t));
            return Json(v);
        case T::StrArr: {
            if (!v.is_array()) return std::unexpected(invalid_type(v, t));
            Json out = Json::array();
            for (const auto& e : v) {
                if (!e.is_string()) return std::unexpected(invalid_type(e, T::Str));
                out.push_back(e.get<std::string>());
            }
            return out;
        }
        case T::Role: {
            if (!v.is_string()) return std::unexpected(invalid_type(v, t));
            const auto& s = v.get_ref<const std::string&>();
            if (s != "engineer" && s != "manager")
                return std::unexpected(Error(fmt::format("unknown variant `{}`, expected `engineer` or `manager`", s)));
            return Json(s);
        }
        default: return check_records(v, t);
    }
}

Result<Json> check_object(const json& v, std::span<const std::pair<const char*, T>> fields,
                          std::span<const char* const> required) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, T::Row));
    Json out = Json::object();
    for (const auto& [name, type] : fields) {
        auto it = v.find(name);
        bool must = std::find_if(required.begin(), required.end(), [&](const char* r) { return std::string_view(r) == name; }) !=
                    required.end();
        if (it == v.end()) {
            if (must) return std::unexpected(Error(fmt::format("missing field `{}`", name)));
            continue;
        }
        if (type == T::Number && it->is_null()) {  // a time that was not finite went out as null
            out[name] = nullptr;
            continue;
        }
        auto checked = check(*it, type);
        if (!checked) return std::unexpected(checked.error());
        out[name] = std::move(*checked);
    }
    return out;
}

Result<Json> check_node(const json& v) {
    static const std::pair<const char*, T> fields[] = {{"id", T::Int},      {"session", T::Str},       {"machine", T::Str},
                                                       {"project", T::Str}, {"role", T::Role},          {"registered_at", T::Uint},
                                                       {"last_seen", T::Uint}};
    static const char* const required[] = {"session", "machine", "project", "registered_at", "last_seen"};
    auto out = check_object(v, fields, required);
    if (!out) return out;
    if (!out->contains("id")) (*out)["id"] = 0;
    if (!out->contains("role")) (*out)["role"] = "engineer";
    Json ordered = Json::object();
    for (const auto& [name, type] : fields) ordered[name] = (*out)[name];
    return ordered;
}

Result<Json> check_entry(const json& v) {
    static const std::pair<const char*, T> fields[] = {{"source", T::Str}, {"timestamp", T::Number}, {"content", T::Str}};
    static const char* const required[] = {"source", "timestamp", "content"};
    return check_object(v, fields, required);
}

Result<Json> check_row(const json& v) {
    auto entry = agent_inbox::entry_from_json(v);
    if (!entry) return std::unexpected(entry.error());
    return Json::parse(agent_inbox::to_json_text(*entry));
}

Result<Json> check_records(const json& v, T record) {
    auto each = [&](auto&& one) -> Result<Json> {
        if (!v.is_array()) return std::unexpected(invalid_type(v, record));
        Json out = Json::array();
        for (const auto& e : v) {
            auto c = one(e);
            if (!c) return c;
            out.push_back(std::move(*c));
        }
        return out;
    };
    switch (record) {
        case T::Nodes: return each(check_node);
        case T::Row: return check_row(v);
        case T::Rows: return each(check_row);
        case T::Entry: return check_entry(v);
        case T::Entries: return each(check_entry);
        case T::Terminals: return each([](const json& e) -> Result<Json> {
            if (!e.is_object()) return std::unexpected(invalid_type(e, T::Row));
            return Json(e);
        });
        case T::Formats: return each([](const json& e) -> Result<Json> {
            static const std::pair<const char*, T> fields[] = {{"uti", T::Str}, {"data_b64", T::Str}};
            static const char* const required[] = {"uti", "data_b64"};
            return check_object(e, fields, required);
        });
        default: return std::unexpected(invalid_type(v, record));
    }
}

Json default_of(T t) {
    switch (t) {
        case T::Str: return "";
        case T::Int: return int64_t{0};
        case T::Uint: case T::U16: case T::U32: return uint64_t{0};
        case T::Role: return "engineer";
        default: return Json::array();
    }
}

std::string tag_list() {
    std::string out;
    for (const auto& s : requests()) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", s.tag);
    }
    return out;
}

// The object's "type" and its spec; the object must be a JSON object.
template <typename Spec>
Result<const Spec*> spec_of(const json& v, const std::vector<Spec>& specs, const char* what) {
    if (!v.is_object())
        return std::unexpected(Error(fmt::format("invalid type: {}, expected internally tagged enum {}", found(v), what)));
    auto it = v.find("type");
    if (it == v.end()) return std::unexpected(Error("missing field `type`"));
    if (!it->is_string()) return std::unexpected(Error(fmt::format("invalid type: {}, expected variant identifier", found(*it))));
    const auto& tag = it->get_ref<const std::string&>();
    const Spec* spec = find_spec(specs, tag);
    if (!spec) {
        if constexpr (std::is_same_v<Spec, ReqSpec>)
            return std::unexpected(Error(fmt::format("unknown variant `{}`, expected one of {}", tag, tag_list())));
        else
            return std::unexpected(Error(fmt::format("unknown variant `{}`", tag)));
    }
    return spec;
}

Result<MeshRequest> complete_request(const ReqSpec& spec, const json& v) {
    MeshRequest out{spec.tag, Json::object()};
    for (const auto& m : spec.members) {
        auto it = v.find(m.name);
        if (it == v.end()) {
            if (m.presence == P::R) return std::unexpected(Error(fmt::format("missing field `{}`", m.name)));
            out.members[m.name] = m.presence == P::D ? default_of(m.type) : Json();
            continue;
        }
        if (it->is_null() && m.presence == P::O) {
            out.members[m.name] = nullptr;
            continue;
        }
        auto checked = check(*it, m.type);
        if (!checked) return std::unexpected(checked.error());
        out.members[m.name] = std::move(*checked);
    }
    return out;
}

Result<std::string> dump(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

// Numbers that are not finite go out as null.
Json finite_or_null(Json v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
    return v;
}

}  // namespace

namespace {
// encode_response without its guard against the JSON library's exceptions.
Result<std::string> encode_response_checked(const MeshResponse& response);
}  // namespace

MeshRole role_from_str(std::string_view text) { return text == "manager" ? MeshRole::Manager : MeshRole::Engineer; }
std::string_view role_word(MeshRole role) { return role == MeshRole::Manager ? "manager" : "engineer"; }
std::string_view role_debug(MeshRole role) { return role == MeshRole::Manager ? "Manager" : "Engineer"; }

const std::string& MeshRequest::text(const char* key) const { return members.at(key).get_ref<const std::string&>(); }
std::optional<std::string> MeshRequest::opt_text(const char* key) const {
    auto it = members.find(key);
    if (it == members.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
int64_t MeshRequest::integer(const char* key) const { return members.at(key).get<int64_t>(); }
std::optional<int64_t> MeshRequest::opt_integer(const char* key) const {
    auto it = members.find(key);
    if (it == members.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}
uint64_t MeshRequest::uinteger(const char* key) const { return members.at(key).get<uint64_t>(); }
MeshRole MeshRequest::role(const char* key) const { return role_from_str(text(key)); }
const Json& MeshRequest::value(const char* key) const { return members.at(key); }

Result<MeshRequest> make_request(std::string_view type, const Json& members) {
    const ReqSpec* spec = find_spec(requests(), type);
    if (!spec) return fail(fmt::format("unknown variant `{}`, expected one of {}", type, tag_list()));
    try {
        return complete_request(*spec, json::parse(members.dump()));
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

Result<MeshRequest> decode_request(std::string_view text) {
    auto value = BREK_TRY(::brek::json::parse_strict(text));
    const ReqSpec* spec = BREK_TRY(spec_of(value, requests(), "MeshRequest"));
    return complete_request(*spec, value);
}

Result<std::string> encode_request(const MeshRequest& request) {
    const ReqSpec* spec = find_spec(requests(), request.type);
    if (!spec) return fail(fmt::format("unknown request type `{}`", request.type));
    Json out = Json::object();
    out["type"] = request.type;
    for (const auto& m : spec->members) {
        auto it = request.members.find(m.name);
        out[m.name] = it == request.members.end() ? (m.presence == P::D ? default_of(m.type) : Json()) : finite_or_null(*it);
    }
    return dump(out);
}

const std::vector<std::string>& request_tags() {
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> out;
        for (const auto& s : requests()) out.emplace_back(s.tag);
        return out;
    }();
    return tags;
}

Result<std::string> encode_response(const MeshResponse& response) {
    try {
        return encode_response_checked(response);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

namespace {
Result<std::string> encode_response_checked(const MeshResponse& response) {
    const RespSpec* spec = BREK_TRY(spec_of(json::parse(response.dump()), responses(), "MeshResponse"));
    Json out = Json::object();
    out["type"] = spec->tag;
    for (const auto& m : spec->members) {
        auto it = response.find(m.name);
        if (it == response.end() || it->is_null()) {
            if (m.mark == M::O) continue;
            if (m.mark == M::V && m.type != T::Any) return fail(fmt::format("missing field `{}`", m.name));
            out[m.name] = nullptr;
            continue;
        }
        if (m.type == T::Number) {
            out[m.name] = finite_or_null(*it);
            continue;
        }
        auto checked = check(json::parse(it->dump()), m.type);
        if (!checked) return std::unexpected(checked.error());
        out[m.name] = std::move(*checked);
    }
    return dump(out);
}
}  // namespace

Result<MeshResponse> decode_response(std::string_view text) {
    auto value = BREK_TRY(::brek::json::parse_strict(text));
    const RespSpec* spec = BREK_TRY(spec_of(value, responses(), "MeshResponse"));
    Json out = Json::object();
    out["type"] = spec->tag;
    for (const auto& m : spec->members) {
        auto it = value.find(m.name);
        bool required = std::find_if(spec->required.begin(), spec->required.end(),
                                     [&](const char* r) { return std::string_view(r) == m.name; }) != spec->required.end();
        if (it == value.end() || (it->is_null() && !required)) {
            if (required) return fail(fmt::format("missing field `{}`", m.name));
            if (m.mark != M::O) out[m.name] = nullptr;
            continue;
        }
        if (m.type == T::Any) {
            out[m.name] = Json::parse(it->dump());
            continue;
        }
        auto checked = check(*it, m.type);
        if (!checked) return std::unexpected(checked.error());
        out[m.name] = std::move(*checked);
    }
    return out;
}

namespace reply {
namespace {
MeshResponse tagged(const char* tag) {
    MeshResponse r = MeshResponse::object();
    r["type"] = tag;
    return r;
}
}  // namespace
MeshResponse ok() { return tagged("ok"); }
MeshResponse pong() { return tagged("pong"); }
MeshResponse error(std::string message) {
    auto r = tagged("error");
    r["message"] = std::move(message);
    return r;
}
MeshResponse registered(std::string session) {
    auto r = tagged("registered");
    r["session"] = std::move(session);
    return r;
}
MeshResponse subscribed(std::string stream_id) {
    auto r = tagged("subscribed");
    r["stream_id"] = std::move(stream_id);
    return r;
}
MeshResponse gap(std::string stream_id, int64_t since_id) {
    auto r = tagged("gap");
    r["stream_id"] = std::move(stream_id);
    r["since_id"] = since_id;
    return r;
}
MeshResponse inbox_row(std::string stream_id, const agent_inbox::InboxEntry& row) {
    auto r = tagged("inbox_row");
    r["stream_id"] = std::move(stream_id);
    r["row"] = Json::parse(agent_inbox::to_json_text(row));
    return r;
}
MeshResponse terminal_error(std::string session_id, std::string message) {
    auto r = tagged("terminal_error");
    r["session_id"] = std::move(session_id);
    r["message"] = std::move(message);
    return r;
}
MeshResponse health(std::string epoch, std::string nonce) {
    auto r = tagged("health");
    r["service"] = "brek-mesh";
    r["protocol_version"] = 1;
    r["epoch"] = std::move(epoch);
    r["nonce"] = std::move(nonce);
    return r;
}
MeshResponse transcript_delta(std::string session, std::string machine, std::optional<int64_t> session_id, uint64_t seq,
                              std::string source, double timestamp, std::string content) {
    auto r = tagged("transcript_delta");
    r["session"] = std::move(session);
    r["machine"] = std::move(machine);
    r["session_id"] = session_id ? Json(*session_id) : Json();
    r["seq"] = seq;
    Json entry = Json::object();
    entry["source"] = std::move(source);
    entry["timestamp"] = finite_or_null(timestamp);
    entry["content"] = std::move(content);
    r["entry"] = std::move(entry);
    return r;
}
}  // namespace reply

Json node_to_json(const MeshNode& node) {
    Json j = Json::object();
    j["id"] = node.id;
    j["session"] = node.session;
    j["machine"] = node.machine;
    j["project"] = node.project;
    j["role"] = std::string(role_word(node.role));
    j["registered_at"] = node.registered_at;
    j["last_seen"] = node.last_seen;
    return j;
}

}  // namespace brek::mesh
