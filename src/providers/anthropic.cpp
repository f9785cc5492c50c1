// Completions from Anthropic's Messages API.
#include "providers/completion.h"

#include "base/json.h"
#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace {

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
                 {"content",
                  json::array({{{"type", "tool_result"}, {"tool_use_id", *m.tool_call_id}, {"content", m.content}}})}});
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

}  // namespace

namespace anthropic {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request) {
    const Headers headers{{"x-api-key", config.api_key}, {"anthropic-version", "2023-06-01"}};
    const std::string answer = BREK_TRY(
        http_post_json(endpoints().anthropic + "/v1/messages", headers, compact(anthropic_body(config, request))));
    return anthropic_answer(answer);
}
}  // namespace anthropic

}  // namespace brek::providers
