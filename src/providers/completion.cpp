#include "providers/completion.h"

#include "base/json.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace brek::providers {

using nlohmann::json;

namespace detail {

std::string first_chars(std::string_view text, size_t count) {
    const std::u32string chars = text::to_utf32(text);
    return text::from_utf32(std::u32string_view(chars).substr(0, count));
}

std::string url_escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace detail

namespace {

const char* wire_name(ChatRole role) {
    switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::User: return "user";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::Tool: return "tool";
    }
    return "user";
}

// Text the provider needs as a JSON value; what does not parse goes as {}.
json value_or_empty(const std::string& text) {
    auto parsed = brek::json::parse(text);
    return parsed ? std::move(*parsed) : json::object();
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

uint32_t count_of(const json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
    }
    const int64_t v = it->get<int64_t>();
    return v < 0 || v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

std::string error_message(const json& doc) {
    const json& error = doc["error"];
    if (error.is_object())
        if (auto it = error.find("message"); it != error.end() && it->is_string()) return it->get<std::string>();
    return "unknown";
}

std::string string_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- Anthropic ----------------------------------------------------------------

json anthropic_body(const ProviderConfig& config, const CompletionRequest& request) {
    json body = {{"model", config.model.value_or("claude-sonnet-4-5-20250514")},
                 {"max_tokens", request.max_tokens.value_or(4096)}};
    json messages = json::array();
    std::optional<std::string> system;
    for (const auto& m : request.messages) {
        if (m.role == ChatRole::System) {
            system = m.content;  // the last one wins
            continue;
        }
        if (m.tool_call_id && (m.role == ChatRole::User || m.role == ChatRole::Tool)) {
            messages.push_back(
                {{"role", "user"},
                 {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", m.content}}})}});
            continue;
        }
        if (m.role == ChatRole::Tool) continue;  // a tool result that answers no call has no place here
        if (m.role == ChatRole::Assistant && m.tool_calls) {
            json blocks = json::array();
            if (!m.content.empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
            for (const auto& call : *m.tool_calls)
                blocks.push_back({{"type", "tool_use"},
                                  {"id", call.id},
                                  {"name", call.name},
                                  {"input", value_or_empty(call.arguments)}});
            messages.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
            continue;
        }
        messages.push_back({{"role", wire_name(m.role)}, {"content", m.content}});
    }
    body["messages"] = std::move(messages);
    if (system) body["system"] = *system;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& t : request.tools)
            tools.push_back(
                {{"name", t.name}, {"description", t.description}, {"input_schema", value_or_empty(t.parameters)}});
        body["tools"] = std::move(tools);
    }
    return body;
}

Result<Completion> anthropic_answer(std::string_view text) {
    auto parsed = brek::json::parse(text);
    if (!parsed) return fail("parse error: " + parsed.error().message);
    const json& doc = *parsed;
    if (doc.is_object() && doc.contains("error")) return fail("Anthropic error: " + error_message(doc));
    if (!doc.is_object() || !doc.contains("content") || !doc["content"].is_array()) return fail("missing content");
    Completion out;
    std::string joined;
    for (const auto& block : doc["content"]) {
        const std::string type = string_or_empty(block, "type");
        if (type == "text") {
            joined += string_or_empty(block, "text");
        } else if (type == "tool_use") {
            const auto input = block.find("input");
            out.tool_calls.push_back({string_or_empty(block, "id"), string_or_empty(block, "name"),
                                      input == block.end() ? "null" : compact(*input)});
        }
    }
    if (!joined.empty()) out.text = std::move(joined);
    out.stop_reason = doc.contains("stop_reason") && doc["stop_reason"].is_string()
                          ? doc["stop_reason"].get<std::string>()
                          : "end_turn";
    const json usage = doc.value("usage", json());
    out.input_tokens = count_of(usage, "input_tokens");
    out.output_tokens = count_of(usage, "output_tokens");
    return out;
}

// ---- the OpenAI family ------------------------------------------------------------

json openai_body(const CompletionRequest& request, const char* limit_key) {
    json messages = json::array();
    for (const auto& m : request.messages) {
        json item = {{"role", wire_name(m.role)}, {"content", m.content}};
        if (m.tool_call_id) item["tool_call_id"] = *m.tool_call_id;
        if (m.tool_calls) {
            json calls = json::array();
            for (const auto& call : *m.tool_calls)
                calls.push_back({{"id", call.id},
                                 {"type", "function"},
                                 {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
            item["tool_calls"] = std::move(calls);
        }
        messages.push_back(std::move(item));
    }
    json body = {{"messages", std::move(messages)}};
    if (request.max_tokens) body[limit_key] = *request.max_tokens;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const auto& t : request.tools)
            tools.push_back({{"type", "function"},
                             {"function",
                              {{"name", t.name}, {"description", t.description}, {"parameters", value_or_empty(t.parameters)}}}});
        body["tools"] = std::move(tools);
    }
    return body;
}

Result<Completion> openai_answer(std::string_view text, const char* error_prefix) {
    auto parsed = brek::json::parse(text);
    if (!parsed) return fail("parse: " + parsed.error().message);
    const json& doc = *parsed;
    if (doc.is_object() && doc.contains("error")) return fail(std::string(error_prefix) + error_message(doc));
    Completion out;
    out.stop_reason = "stop";
    const json* choice = nullptr;
    if (doc.is_object())
        if (auto it = doc.find("choices"); it != doc.end() && it->is_array() && !it->empty()) choice = &(*it)[0];
    if (choice && choice->is_object()) {
        const json message = choice->value("message", json());
        if (message.is_object()) {
            if (auto c = message.find("content"); c != message.end() && c->is_string()) out.text = c->get<std::string>();
            if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
                for (const auto& call : *calls) {
                    const json function = call.is_object() ? call.value("function", json()) : json();
                    std::string arguments = "{}";
                    if (function.is_object())
                        if (auto a = function.find("arguments"); a != function.end() && a->is_string())
                            arguments = a->get<std::string>();
                    out.tool_calls.push_back(
                        {string_or_empty(call, "id"), string_or_empty(function, "name"), std::move(arguments)});
                }
            }
        }
        if (auto reason = choice->find("finish_reason"); reason != choice->end() && reason->is_string())
            out.stop_reason = reason->get<std::string>();
    }
    const json usage = doc.is_object() ? doc.value("usage", json()) : json();
    out.input_tokens = count_of(usage, "prompt_tokens");
    out.output_tokens = count_of(usage, "completion_tokens");
    return out;
}

Result<Completion> post_openai(const std::string& url, const Headers& headers, const json& body,
                               const char* error_prefix) {
    const std::string answer = BREK_TRY(http_post_json(url, headers, compact(body)));
    return openai_answer(answer, error_prefix);
}

}  // namespace

namespace anthropic {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request) {
    const Headers headers{{"x-api-key", config.api_key}, {"anthropic-version", "2023-06-01"}};
    const std::string answer =
        BREK_TRY(http_post_json(endpoints().anthropic + "/v1/messages", headers, compact(anthropic_body(config, request))));
    return anthropic_answer(answer);
}
}  // namespace anthropic

namespace openai {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request) {
    json body = openai_body(request, "max_completion_tokens");
    body["model"] = config.model.value_or("gpt-4o");
    return post_openai(endpoints().openai + "/v1/chat/completions", {{"Authorization", "Bearer " + config.api_key}},
                       body, "OpenAI error: ");
}
}  // namespace openai

namespace azure_openai {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request) {
    if (!config.api_base) return fail("Azure: missing api_base");
    const std::optional<std::string> deployment = config.deployment ? config.deployment : config.model;
    if (!deployment) return fail("Azure: missing deployment");
    const std::string url = detail::without_trailing_slashes(*config.api_base) + "/openai/deployments/" +
                            detail::url_escape(*deployment) + "/chat/completions?api-version=" +
                            detail::url_escape(config.api_version.value_or("2024-12-01-preview"));
    return post_openai(url, {{"api-key", config.api_key}}, openai_body(request, "max_completion_tokens"),
                       "Azure error: ");
}
}  // namespace azure_openai

namespace openai_compat {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request) {
    if (!config.api_base) return fail("OpenAI-compatible: missing api_base");
    if (!config.model) return fail("OpenAI-compatible: missing model");
    json body = openai_body(request, "max_tokens");
    body["model"] = *config.model;
    Headers headers;
    if (!config.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + config.api_key);
    return post_openai(detail::without_trailing_slashes(*config.api_base) + "/chat/completions", headers, body,
                       "API error: ");
}
}  // namespace openai_compat

}  // namespace brek::providers
