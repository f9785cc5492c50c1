// Completions from the chat-completions interface: OpenAI, an Azure OpenAI
// deployment, or any server offering the same interface.
#include "providers/completion.h"

#include "base/json.h"
#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace {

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
            tools.push_back(
                {{"type", "function"},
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
            if (auto c = message.find("content"); c != message.end() && c->is_string())
                out.text = c->get<std::string>();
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
    const std::string url =
        without_trailing_slashes(*config.api_base) + "/openai/deployments/" + url_escape(*deployment) +
        "/chat/completions?api-version=" + url_escape(config.api_version.value_or("2024-12-01-preview"));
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
    return post_openai(without_trailing_slashes(*config.api_base) + "/chat/completions", headers, body, "API error: ");
}
}  // namespace openai_compat

}  // namespace brek::providers
