#pragma once
// The user's notes: one Markdown file per note in the notes folder, with an
// index database beside them (index.db) holding titles, full-text rows, small
// chunks with text vectors, a vector per note and the pictures notes refer
// to. The files are authoritative; the index can always be rebuilt from them.
// Every operation answers a JSON value or a failure text (the Error's message).

#include "base/error.h"
#include "base/sqlite.h"
#include "embed_migrate/holds.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::notes {

using json = nlohmann::json;
using Folder = std::filesystem::path;

inline constexpr size_t kMaxBytes = 524288;
inline constexpr const char* kTextTag = "tembra_fp16_256";
inline constexpr const char* kPictureTag = "tembraimg_g2447_256";
inline constexpr size_t kPictureDim = 256;

// ---- folder and files ---------------------------------------------------------

// BREK_NOTES_DIR when set (non-blank, valid UTF-8), else $XDG_DATA_HOME/BrekTerminal/notes.
Folder root();
int64_t now_secs();
bool valid_id(std::string_view id);
std::string title_of(std::string_view text);
std::string new_id(std::string_view title, int64_t seconds);
std::string content_hash(std::string_view text);
std::string snippet(std::string_view body, std::string_view title);

Result<json> save_in(const Folder& folder, const std::optional<std::string>& id, std::string_view text);
Result<json> get_in(const Folder& folder, std::string_view id);
Result<json> list_in(const Folder& folder, int64_t limit);
Result<json> delete_in(const Folder& folder, std::string_view id);
Result<json> scan_in(const Folder& folder);

Result<json> save(const std::optional<std::string>& id, std::string_view text);
Result<json> get(std::string_view id);
Result<json> list(int64_t limit);
Result<json> remove(std::string_view id);  // `delete` is a keyword
Result<json> scan();

// ---- index --------------------------------------------------------------------

Result<sql::Connection> open_index(const Folder& folder);
// The number of chunks left without a current vector.
Result<int64_t> index_text(sql::Connection& conn, std::string_view id, std::string_view text, int64_t created_at,
                           int64_t updated_at);
std::vector<std::string> chunks_of(std::string_view text);
std::vector<float> from_blob(std::span<const uint8_t> bytes);
std::string to_blob(std::span<const float> values);
std::optional<std::vector<float>> normalised_mean(const std::vector<std::vector<float>>& vectors);
Result<void> refresh_note_vec(sql::Connection& conn, std::string_view id);

// ---- pictures -----------------------------------------------------------------

// What a picture embedder answers: a vector, "not now" (the service cannot
// embed anything at present), or a failure text for this one picture.
struct NotNow {};
using PictureAnswer = std::variant<std::vector<float>, NotNow, std::string>;
using PictureEmbedder = std::function<PictureAnswer(const std::filesystem::path&)>;

Result<json> attach_image_in(const Folder& folder, std::string_view id, const std::filesystem::path& picture,
                             std::string_view label);
Result<json> attach_image(std::string_view id, const std::filesystem::path& picture, std::string_view label);
Result<void> sync_pictures(sql::Connection& conn, std::string_view id, std::string_view text);
Result<int64_t> embed_pictures_in(const Folder& folder, int64_t limit, int64_t now, const PictureEmbedder& embedder);
PictureAnswer service_picture(const std::filesystem::path& picture);

// ---- embedding worker ---------------------------------------------------------

void start_worker();
void kick();
std::optional<std::string> hold();
Result<int64_t> embed_pending_in(const Folder& folder, int64_t limit);
// Logs a change of hold state; `last` keeps the reason last logged.
void log_wait(std::optional<std::string>& last, const std::optional<std::string>& current);

// ---- search and related notes -------------------------------------------------

struct Basis {
    std::string id;
    std::string title;
    std::vector<std::vector<float>> pictures;
    std::optional<std::vector<float>> text;
};

Result<json> search_in(const Folder& folder, std::string_view query, int64_t limit);
Result<json> search(std::string_view query, int64_t limit);
Result<json> related_in(const Folder& folder, std::string_view id, int64_t limit);
Result<json> related(std::string_view id, int64_t limit);
std::optional<float> similarity(const Basis& a, const Basis& b);
float match_cutoff(std::vector<float> scores);
std::set<std::string> best_of(const std::vector<std::pair<std::string, float>>& scores);
bool small_keep(std::string_view id, const std::set<std::string>& note_best, const std::set<std::string>& candidate_best,
                float score, float top);
// The FTS5 expression of a query: its words as quoted prefix terms, or none.
std::optional<std::string> match_expression(std::string_view query);

// ---- the notes tool -----------------------------------------------------------

struct ToolAnswer {
    bool ok = false;
    std::string text;
};

json tool_definition();
// The handler of the notes tool: JSON arguments in, the tool's text out.
ToolAnswer tool(const json& args);
ToolAnswer tool_in(const Folder& folder, const json& args);
std::optional<std::string> sarg(const json& args);
// Puts the notes tool's entry and handler into the tool server's table.
void install_tool();
std::optional<std::string> note_from_phrase(std::string_view phrase);

namespace detail {
// Test seams: the clock in seconds, and the picture embedder the worker uses.
void set_clock(std::function<int64_t()> clock);
void set_picture_embedder(PictureEmbedder embedder);
// The readings the hold check is made of (empty functions: the real ones).
void set_hold_sources(std::function<embed_migrate::VoiceActivity()> voice,
                      std::function<machine_load::MachineState()> machine,
                      std::function<std::chrono::steady_clock::time_point()> now);
// What the worker does after each wake-up: embedding passes until nothing
// is pending, a hold arises or a pass fails; `last` is the hold last logged.
void drain(const Folder& folder, std::optional<std::string>& last);
// Whether the worker thread was started in this process.
bool worker_started();
void reset();
}  // namespace detail

}  // namespace brek::notes
