// The queue's records and their JSON forms: envelopes (whose exact text is
// stored and digested), receipts, state spellings and error texts.

#include "delivery.h"

#include "base/json.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace brek::delivery {

std::string Error::text() const {
    switch (kind) {
        case ErrorKind::Storage: return "delivery storage: " + detail;
        case ErrorKind::Invalid: return detail;
        case ErrorKind::ConflictingMessageId: return "message ID already belongs to a different request";
        case ErrorKind::QueueFull: return "delivery queue full; request was not accepted";
        case ErrorKind::StaleLease: return "delivery lease expired or was replaced";
    }
    return detail;
}

namespace {

constexpr std::array<std::pair<State, std::string_view>, 9> kSpellings = {{
    {State::Pending, "pending"},
    {State::Leased, "leased"},
    {State::Dispatching, "dispatching"},
    {State::Submitted, "submitted"},
    {State::Acknowledged, "acknowledged"},
    {State::Uncertain, "uncertain"},
    {State::AbandonedUncertain, "abandoned_uncertain"},
    {State::Failed, "failed"},
    {State::Cancelled, "cancelled"},
}};

using brek::json::append_string;

void append_key(std::string& out, std::string_view key) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out += "\":";
}

brek::Result<std::string> text_member(const nlohmann::json& obj, const char* key) {
    if (auto text = brek::json::text_member(obj, key)) return std::move(*text);
    if (!brek::json::member(obj, key)) return fail(std::string("missing field `") + key + "`");
    return fail(std::string("field `") + key + "` must be a string");
}

brek::Result<int64_t> int_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("missing field `") + key + "`");
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    }
    return fail(std::string("field `") + key + "` must be a signed 64-bit integer");
}

brek::Result<nlohmann::json> parse_object(std::string_view text) {
    auto parsed = brek::json::parse(text);
    if (!parsed) return fail(brek::json::depth_within(text) ? "not valid JSON" : parsed.error().message);
    auto value = std::move(*parsed);
    if (!value.is_object()) return fail("not a JSON object");
    return value;
}

}  // namespace

std::string_view spelling(State state) {
    for (const auto& [s, text] : kSpellings) {
        if (s == state) return text;
    }
    return "pending";
}

brek::Result<State> parse_state(std::string_view text) {
    for (const auto& [s, spelled] : kSpellings) {
        if (spelled == text) return s;
    }
    return fail("unknown delivery state '" + std::string(text) + "'");
}

bool is_open(State state) {
    return state == State::Pending || state == State::Leased || state == State::Dispatching || state == State::Uncertain;
}

std::optional<std::string> Envelope::to_json() const {
    for (const auto* field : {&workspace, &source_node, &source_session, &message_id, &target_node, &target_session,
                              &target_generation, &kind}) {
        if (!text::is_valid_utf8(*field)) return std::nullopt;
    }
    std::string out;
    out.reserve(256 + payload.size() * 4);
    out.push_back('{');
    append_key(out, "workspace");
    append_string(out, workspace);
    append_key(out, "source_node");
    append_string(out, source_node);
    append_key(out, "source_session");
    append_string(out, source_session);
    append_key(out, "message_id");
    append_string(out, message_id);
    append_key(out, "target_node");
    append_string(out, target_node);
    append_key(out, "target_session");
    append_string(out, target_session);
    append_key(out, "target_generation");
    append_string(out, target_generation);
    append_key(out, "kind");
    append_string(out, kind);
    append_key(out, "payload");
    out.push_back('[');
    char digits[4];
    for (size_t i = 0; i < payload.size(); ++i) {
        if (i) out.push_back(',');
        unsigned v = payload[i];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) out.push_back(digits[--n]);
    }
    out.push_back(']');
    append_key(out, "expires_at_ms");
    out += std::to_string(expires_at_ms);
    out.push_back('}');
    return out;
}

brek::Result<Envelope> Envelope::from_json(std::string_view text) {
    auto value = BREK_TRY(parse_object(text));
    return from_json_value(value);
}

brek::Result<Envelope> Envelope::from_json_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("envelope must be a JSON object");
    Envelope e;
    e.workspace = BREK_TRY(text_member(value, "workspace"));
    e.source_node = BREK_TRY(text_member(value, "source_node"));
    e.source_session = BREK_TRY(text_member(value, "source_session"));
    e.message_id = BREK_TRY(text_member(value, "message_id"));
    e.target_node = BREK_TRY(text_member(value, "target_node"));
    e.target_session = BREK_TRY(text_member(value, "target_session"));
    e.target_generation = BREK_TRY(text_member(value, "target_generation"));
    e.kind = BREK_TRY(text_member(value, "kind"));
    auto payload = value.find("payload");
    if (payload == value.end()) return fail("missing field `payload`");
    if (!payload->is_array()) return fail("field `payload` must be an array of bytes");
    e.payload.reserve(payload->size());
    for (const auto& byte : *payload) {
        if (!byte.is_number_unsigned() && !(byte.is_number_integer() && byte.get<int64_t>() >= 0))
            return fail("field `payload` must be an array of bytes");
        const auto v = byte.get<uint64_t>();
        if (v > 255) return fail("field `payload` must be an array of bytes");
        e.payload.push_back(static_cast<uint8_t>(v));
    }
    e.expires_at_ms = BREK_TRY(int_member(value, "expires_at_ms"));
    return e;
}

std::string Receipt::to_json() const {
    std::string out = "{";
    append_key(out, "id");
    out += std::to_string(id);
    append_key(out, "state");
    append_string(out, spelling(state));
    append_key(out, "attempts");
    out += std::to_string(attempts);
    append_key(out, "last_error");
    if (last_error) {
        // Error texts come from callers and the database; keep the JSON valid
        // even when one carries stray bytes.
        append_string(out, text::is_valid_utf8(*last_error) ? *last_error : text::utf8_lossy(*last_error));
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

brek::Result<Receipt> Receipt::from_json(std::string_view text) {
    auto value = BREK_TRY(parse_object(text));
    return from_json_value(value);
}

brek::Result<Receipt> Receipt::from_json_value(const nlohmann::json& value) {
    if (!value.is_object()) return fail("receipt must be a JSON object");
    Receipt r;
    r.id = BREK_TRY(int_member(value, "id"));
    r.state = BREK_TRY(parse_state(BREK_TRY(text_member(value, "state"))));
    r.attempts = BREK_TRY(int_member(value, "attempts"));
    auto last = value.find("last_error");
    if (last == value.end()) return fail("missing field `last_error`");
    if (last->is_string()) {
        r.last_error = last->get<std::string>();
    } else if (!last->is_null()) {
        return fail("field `last_error` must be a string or null");
    }
    return r;
}

}  // namespace brek::delivery
