#include "mcp_http/rewrite.h"

#include "base/log.h"
#include "base/text.h"
#include "mcp_handler/context.h"

#include <nlohmann/json.hpp>

namespace brek::mcp_http {

using json = nlohmann::json;

Hook<void(const std::string& text)> SPEAK;
Hook<void()> SESSION_RENAMED;

namespace {

std::optional<json> parse_object(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

// The first `n` characters (not bytes) of a text.
std::string first_chars(const std::string& s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

std::string write(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// params of a tools/call request, when the request is one.
json* call_params(json& request) {
    auto method = request.find("method");
    auto params = request.find("params");
    if (method == request.end() || !method->is_string() || *method != "tools/call") return nullptr;
    if (params == request.end() || !params->is_object()) return nullptr;
    return &*params;
}

// The arguments object of a tools/call request (made an object when it was
// something else); null when the request is no tools/call with params.
json* call_arguments(json& request) {
    json* params = call_params(request);
    if (!params) return nullptr;
    json& arguments = (*params)["arguments"];
    if (!arguments.is_object()) arguments = json::object();
    return &arguments;
}

}  // namespace

bool stamp_session_id(json& request, int64_t session_id) {
    if (session_id <= 0 || !request.is_object()) return false;
    json* arguments = call_arguments(request);
    if (!arguments) return false;
    (*arguments)["from_session_id"] = session_id;
    arguments->erase("from_id");
    return true;
}

bool stamp_owner_ref(json& request, std::string_view owner_ref) {
    if (!request.is_object() || !call_params(request)) return false;
    const std::string ref = text::trim(owner_ref);
    if (ref.empty()) {
        json& params = *call_params(request);
        auto arguments = params.find("arguments");
        if (arguments == params.end() || !arguments->is_object() || !arguments->contains("owner_ref")) return false;
        arguments->erase("owner_ref");
        return true;
    }
    (*call_arguments(request))["owner_ref"] = ref;
    return true;
}

std::string inject_session_id(const std::string& request, std::string_view session_id) {
    auto id = mcp_handler::parse_decimal(text::trim(session_id), true);
    if (!id || *id <= 0) return request;
    auto parsed = parse_object(request);
    if (!parsed || !stamp_session_id(*parsed, *id)) return request;
    return write(*parsed);
}

std::string inject_owner_ref(const std::string& request, std::string_view owner_ref) {
    auto parsed = parse_object(request);
    if (!parsed || !stamp_owner_ref(*parsed, owner_ref)) return request;
    return write(*parsed);
}

std::optional<std::string> request_id(std::string_view request) {
    auto parsed = parse_object(request);
    if (!parsed) return std::nullopt;
    auto id = parsed->find("id");
    if (id == parsed->end()) return std::nullopt;
    if (id->is_number() || id->is_string()) return write(*id);
    return std::nullopt;
}

std::optional<json> speak_marked(const json& answer) {
    static constexpr std::string_view kMarker = "__SPEAK__:";
    if (!answer.is_object()) return std::nullopt;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return std::nullopt;
    auto content = result->find("content");
    if (content == result->end() || !content->is_array() || content->empty()) return std::nullopt;
    for (const auto& item : *content) {
        if (!item.is_object()) return std::nullopt;
    }
    auto text_member = (*content)[0].find("text");
    if (text_member == (*content)[0].end() || !text_member->is_string()) return std::nullopt;
    const std::string& text = text_member->get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(kMarker)) return std::nullopt;
    const std::string speech = text.substr(kMarker.size());
    if (auto speak = SPEAK.get()) (*speak)(speech);
    else log::info("mcp-http", "mcp-http: nothing installed to speak {} characters", speech.size());

    json out = json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = answer.contains("id") ? answer["id"] : json(nullptr);
    out["result"] = json{{"content", json::array({json{{"type", "text"},
                                                       {"text", "Speaking: \"" + first_chars(speech, 100) + "\""}}})}};
    return out;
}

std::string handle_speak_marker(const std::string& answer) {
    auto parsed = parse_object(answer);
    if (!parsed) return answer;
    auto confirmation = speak_marked(*parsed);
    return confirmation ? write(*confirmation) : answer;
}

}  // namespace brek::mcp_http
