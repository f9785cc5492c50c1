#pragma once
// A short code investigation handed to a worker on the on-device language
// model: pinned to one indexed repository, it may search the code, read a
// file, list a folder and keep notes, and answers only from what those
// returned. The whole run happens inside one tool call.
//
// The model is the application's; it reaches the core through the chat slot
// below. Where no application fills it, no model loads and the tool says so.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::subagent {

// The application's on-device chat model.
struct ChatModel {
    // 1 when the general language model is loaded.
    std::function<int()> is_ready;
    // Loads the model from a folder; 0 on success.
    std::function<int(const std::string& folder)> load;
    // The messages as a JSON array of {content, role} and the most tokens to
    // generate; the reply, or none when generation failed.
    std::function<std::optional<std::string>(const std::string& messages_json, int32_t max_tokens)> chat;
};
void set_chat_model(ChatModel model);
// 1 when the model is loaded (0 without an application).
int model_is_ready();
// 0 when the model loaded from the folder, -1 otherwise (also without an application).
int model_load(const std::string& folder);

struct Message {
    std::string role;
    std::string content;
};

// One chat completion: the reply text (invalid UTF-8 replaced) or the error.
Result<std::string> mlx_chat(const std::vector<Message>& messages, int32_t max_tokens);

// The folder of a named on-device model: the first candidate holding
// config.json, else the first candidate.
std::string resolve_mlx_model(std::string_view name);

// The canonical path of `path` (relative to the root, or absolute) when it
// lies inside the canonical root; a link that leads out is refused.
Result<std::filesystem::path> resolve_in_root(const std::filesystem::path& root, std::string_view path);

// The tool call a model reply holds: the first JSON object in it that parses,
// else a call written as name(key=value, ...); none when neither is there.
std::optional<nlohmann::json> read_call(std::string_view reply);

// The four worker tools against one project root.
std::string read_file(const std::filesystem::path& root, const nlohmann::json& call);
std::string list_files(const std::filesystem::path& root, const nlohmann::json& call);

std::string system_prompt(std::string_view project, std::string_view root, int max_steps, std::string_view goal);

Result<std::string> subagent_loop(const std::string& goal, const std::string& scratchpad, const std::string& project,
                                  const std::string& root, int max_steps, int32_t max_tokens);

Result<std::string> tool_subagent(const nlohmann::json& arguments);

namespace detail {
void reset_chat_model();
}

}  // namespace brek::subagent
