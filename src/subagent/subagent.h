#pragma once
// A short code investigation handed to a worker on the on-device language
// model: pinned to one indexed repository, it may search the code, read a
// file, list a folder and keep notes, and answers only from what those
// returned. The whole run happens inside one tool call.
//
// The model is the application's: it is loaded through the loader slot below
// and chatted with through the local chat entry. Where no application fills
// them, no model loads and the tool says so.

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

// The application's loader of its general on-device language model.
struct ModelLoader {
    // 1 when the model is loaded.
    std::function<int()> is_ready;
    // Loads the model from a folder; 0 on success.
    std::function<int(const std::string& folder)> load;
};
void set_model_loader(ModelLoader loader);
// 1 when the model is loaded (0 without an application).
int model_is_ready();
// 0 when the model loaded from the folder, -1 otherwise (also without an application).
int model_load(const std::string& folder);

// The tool call a model reply holds: the first JSON object in it that parses,
// else a call written as name(key=value, ...); none when neither is there.
std::optional<nlohmann::json> read_call(std::string_view reply);

// Two of the worker's tools against one project root: paths stay inside it
// (no way out through "..", an absolute path or a link).
std::string read_file(const std::filesystem::path& root, const nlohmann::json& call);
std::string list_files(const std::filesystem::path& root, const nlohmann::json& call);

std::string system_prompt(std::string_view project, std::string_view root, int max_steps, std::string_view goal);

Result<std::string> subagent_loop(const std::string& goal, const std::string& scratchpad, const std::string& project,
                                  const std::string& root, int max_steps, int32_t max_tokens);

Result<std::string> tool_subagent(const nlohmann::json& arguments);

namespace detail {
void reset_model_loader();
}

}  // namespace brek::subagent
