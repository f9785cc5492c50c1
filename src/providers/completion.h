#pragma once
// One completion with tool use from a hosted language model: Anthropic's
// Messages API, OpenAI's chat completions, an Azure OpenAI deployment, or any
// server offering the OpenAI chat-completions interface. All four take the
// same request and give the same result, so a caller switches providers by
// configuration alone. Each call is one blocking request; the caller keeps
// the conversation and sends it whole every time.

#include "base/error.h"
#include "providers/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::providers {

enum class ChatRole { System, User, Assistant, Tool };

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text
    bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    std::optional<std::vector<ToolCall>> tool_calls;  // absent and empty differ
    std::optional<std::string> tool_call_id;
};

struct ToolSpec {
    std::string name;
    std::string description;
    std::string parameters;  // JSON Schema text
};

struct CompletionRequest {
    std::vector<ChatMessage> messages;
    std::vector<ToolSpec> tools;
    std::optional<uint32_t> max_tokens;
};

struct Completion {
    std::optional<std::string> text;
    std::vector<ToolCall> tool_calls;
    std::string stop_reason;
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
};

namespace anthropic {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request);
}
namespace openai {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request);
}
namespace azure_openai {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request);
}
namespace openai_compat {
Result<Completion> complete(const ProviderConfig& config, const CompletionRequest& request);
}

}  // namespace brek::providers
