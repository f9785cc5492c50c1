#pragma once
// The on-device digest model's doorway and the text cleaning its prompts
// share, and the day's digest: what the user and the agents got done per
// project, named by the model, the day's ten picked, stored in
// digest_highlights and shown as the dashboard's "Shipped" widget. The model
// itself is the application's: it fills the slot; without it the engine is
// simply not ready.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::daily_digest {

// The application's model: ready (loading it now when it can), and one
// generation with a token limit (nothing when it failed).
// When the application gives `ready` and `load`, the core names the model
// folder (BREK_DIGEST_MODEL, else the model lookup's folder) and loads it.
struct Engine {
    std::function<bool()> ensure;
    std::function<std::optional<std::string>(const std::string& prompt, int max_tokens)> generate;
    std::function<bool()> ready;
    std::function<bool(const std::string& folder)> load;
};
// Where the digest model's folder is found when BREK_DIGEST_MODEL is unset
// (the model lookup installs it; none until then).
void set_model_lookup(std::function<std::optional<std::string>(std::string_view name)> lookup);
void set_engine(Engine engine);

// True when the digest model is loaded or could be loaded now.
bool ensure_engine();
// The model's answer, or nothing (also for a prompt holding a NUL).
std::optional<std::string> mlx_generate(const std::string& prompt, int max_tokens);

// Escape sequences removed, white space runs made one blank and trimmed, the
// last `max_chars` characters kept.
std::string clean_tail(std::string_view text, size_t max_chars);

struct DigestItem {
    std::string project;
    std::string text;
};

// One line of model output cleaned into a highlight.
std::string clean_bullet_line(std::string_view line);
// A session's Request/Result text of the day [day_start, day_start + 86400).
std::string session_req_res(sql::Connection& conn, int64_t session_id, double day_start);
// The day's digest: the number of highlights picked, or the error.
Result<size_t> build_today_digest(double day_start);
// One sentence on the end of an agent's turn, or nothing.
std::optional<std::string> summarize_turn_end(std::string_view text);
// The numbers of the pick, from the model's answer (1-based, unique, in range, at most `want`).
std::vector<size_t> read_selection(std::string_view answer, size_t count, size_t want);

}  // namespace brek::daily_digest
