#pragma once
// Watches the prose coding agents write to the user and, when an agent's
// recent prose reads as too hard, sends it a short reminder through its inbox
// to keep to the simple-English rules of its role. Off unless
// BREK_LANG_REMINDER=1 or ~/.brek/language_reminder.on.

#include "base/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brek::language_reminder {

struct Config {
    int64_t check_every_chars = 4000;
    int64_t spacing_chars = 16000;
    int64_t window_chars = 1600;
    float threshold = 13.0f;
    std::optional<std::string> python;
    std::optional<std::string> model;
};

// Read once per process: the file, then the environment on top.
const Config& config();
std::optional<std::filesystem::path> config_path();
void apply_json(Config& config, const nlohmann::json& object);
void apply_env(Config& config);
std::optional<int64_t> env_parse(const char* name);

bool enabled();

// The central stream hands every new turn here; returns at once.
void observe_agent_turn(int64_t cs_session_id, const std::string& tmux_name, const std::string& machine_id,
                        const std::string& role, const std::string& content, double started_at);
// Makes observe_agent_turn the central stream's language listener.
void install();

std::string visible_prose(std::string_view content);
std::vector<std::string> paragraphs(std::string_view text);
std::string score_window(std::string_view text, size_t n);

Result<void> create_tables(sql::Connection& conn);

namespace detail {
// Waits until the queue is empty and no sample is being handled.
void wait_idle();
// Forgets the configuration, the recent prose and the scorer (after wait_idle).
void reset();
}  // namespace detail

}  // namespace brek::language_reminder
