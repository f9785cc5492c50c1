#pragma once
// The record of each build of the application that runs on this computer: a
// keyed memory fact in the top-level Manager's project that always names the
// latest build here (a newer build supersedes it under the same slot), and a
// "shipped" journal beat, each written once per build, commit and machine.
// The application announces itself at launch; the work runs on its own
// thread so the launch never waits for the database or the embedding engine.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::build_record {

struct BuildInfo {
    std::string version;
    std::string build;
    std::string commit;
    std::string machine;

    // The first seven characters of the commit (all of it when shorter).
    std::string commit7() const;
    std::string slot_key() const;    // "system:build:<machine>"
    std::string source_ref() const;  // "build:<build>:<commit7>"
    std::vector<std::string> tags() const;
    std::string headline() const;
};

std::string title_text(const BuildInfo& info);
std::string body_text(const BuildInfo& info, std::string_view date);
// Normalised: ".local" suffixes removed, lower case, blanks joined with "-".
std::string machine_name(const std::optional<std::string>& first, const std::string& second,
                         const std::optional<std::string>& avoid);

struct AlreadyRecorded {};
struct Recorded {
    int64_t beat_id = 0;
    int64_t memory_id = 0;
    std::optional<int64_t> replaced;
};
using Outcome = std::variant<AlreadyRecorded, Recorded>;

// The writes, on a connection the caller holds for the whole call.
Result<Outcome> record_into(sql::Connection& conn, const std::string& table, int64_t project_id, const BuildInfo& info,
                            const std::optional<std::vector<uint8_t>>& embedding, double now);
Result<bool> beat_exists(sql::Connection& conn, int64_t project_id, const std::string& headline,
                         const std::string& commit);

// Records the build and logs the outcome (every failure is logged and swallowed).
void record(BuildInfo info);
// `record` on a thread named "build-record"; returns at once.
void start(BuildInfo info);

}  // namespace brek::build_record
