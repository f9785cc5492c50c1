#pragma once
// Other applications for agents: every action goes to the application's app
// agent, which reads and presses controls through the accessibility bus;
// `step` is ours: it observes, shortlists the controls that fit a goal, lets
// the local classifier choose one, optionally presses it, and logs the step.

#include "base/error.h"
#include "mcp_handler/tools.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::gliner {
struct Label;
struct Scored;
}  // namespace brek::gliner

namespace brek::mcp_handler {

// The tool: the proven caller's label added, routing members removed, then the
// app agent (or the step) answers.
Result<std::string> tool_app(const CallContext& call, const nlohmann::json& arguments);

// One step towards `goal` in the payload (which carries `caller`).
Result<std::string> app_step(const nlohmann::json& payload);

// Appends one record to steps.jsonl in the app agent's data folder; every failure is ignored.
void app_step_log(const std::string& goal, const std::string& app, const std::string& window,
                  const nlohmann::json& shortlist, const nlohmann::json& scores, const nlohmann::json& decision,
                  const nlohmann::json& executed, std::string_view shortlist_by);

// "{name} {menu} {region} {value}" of a control, missing members empty.
std::string app_word_text(const nlohmann::json& control);

// The words of a text as steps compare them: lower-cased alphanumeric runs of
// two bytes or more, without the little words, trailing "s" removed.
std::vector<std::string> app_words(std::string_view text);

// Where steps are logged.
Result<std::filesystem::path> app_steps_file();

namespace detail {
using AppRanker = std::function<Result<std::vector<float>>(const std::string&, const std::vector<std::string>&)>;
using AppClassifier = std::function<Result<std::vector<gliner::Scored>>(
    const std::string& text, const std::string& task, const std::vector<gliner::Label>& labels)>;
// Tests: the embedder's ranking and the classifier in place of the real ones (empty: the real ones).
void set_app_ranker(AppRanker rank);
void set_app_classifier(AppClassifier classify);
}  // namespace detail

}  // namespace brek::mcp_handler
