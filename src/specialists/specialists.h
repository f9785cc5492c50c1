#pragma once
// Specialists: helpers the user makes by answering four questions. The plan
// checks the answers and words the read-back; writing lays down the
// specialist's files under the home folder; the first facts the user gave go
// into its own memory once its session runs.

#include "base/error.h"
#include "base/hook.h"
#include "session_log/record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::specialists {

struct Answers {
    std::string name;
    std::string purpose;
    std::vector<std::string> facts;
    std::string never;
    std::string style;
    std::vector<std::string> handles;
};

struct Spec {
    std::string id;
    std::string name;
    std::string summary;
    std::vector<std::string> facts;
    std::string style;
    std::vector<std::string> handles;
    std::optional<std::string> never;
};

struct Fact {
    std::string text;
    std::string date;
    bool saved = false;
};

// The answers from the tool's JSON object; an error names what could not be read.
Result<Answers> answers_from_json(const nlohmann::json& value);

std::variant<Spec, std::string> plan(const Answers& answers, const std::vector<std::string>& taken);
std::string readback(const Spec& spec);
std::string clean_name(std::string_view text);
std::string slug(std::string_view text);
bool skipped(std::string_view text);
std::string sentence(std::string_view text);
std::string clause(std::string_view text);

namespace fs = std::filesystem;
fs::path manifest_path(const fs::path& home, std::string_view id);
fs::path facts_path(const fs::path& home, std::string_view id);
fs::path role_path(const fs::path& home, std::string_view id);
fs::path folder(const fs::path& home, std::string_view id);

nlohmann::json manifest_json(const Spec& spec);
std::string user_part(const Spec& spec);
std::string today();

// A helper id: lower-case ASCII letters, digits and "-"; anything else could
// name a path outside the specialists' folder.
bool valid_id(std::string_view id);

Result<std::vector<fs::path>> write(const fs::path& home, const Spec& spec, std::string_view date);
// The removed files, or the refusal or error text.
std::variant<std::vector<fs::path>, std::string> remove(const fs::path& home, std::string_view id);

std::vector<Fact> pending(const std::vector<Fact>& facts);
std::string fact_title(const Fact& fact);
void seed_for_session(const session_log::TmuxSessionRecord& row);

// The project memory store lives in a layer above; the core's start installs it.
// (project id, category, title, body) → nothing or the store's error.
using StoreFn = Result<void>(int64_t project, const std::string& category, const std::string& title,
                             const std::string& body);
extern Hook<StoreFn> STORE;

}  // namespace brek::specialists
