#pragma once
// The previews open in the app right now (files and web pages an agent showed
// beside its terminal), so phones see them too: the whole list arrives from
// the user-interface layer, openings and closings go out on the world change
// feed, and an open file preview's bytes are served in chunks.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::previews {

inline constexpr uint64_t kMaxFileBytes = 52428800;  // 50 MiB
inline constexpr uint64_t kDefaultChunk = 524288;
inline constexpr uint64_t kMaxChunk = 1048576;

struct Preview {
    std::string preview_id;
    std::string owner;
    std::string project;
    std::string target;
    std::string local_path;
    int64_t session_id = 0;
    int64_t opened_at_ms = 0;

    bool is_url() const;
    nlohmann::json to_json() const;
};

struct FetchedChunk {
    std::string data;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    bool eof = false;
};
struct FetchError {
    std::string code;  // "not_found", "too_large", "read_failed"
    std::string message;
};
// A file chunk, or the URL of a link preview.
using Fetched = std::variant<FetchedChunk, std::string>;

std::string preview_id(std::string_view owner_tmux, std::string_view target, int64_t opened_at_ms);
std::string short_name(std::string_view target);
std::string kind_of(std::string_view target);

std::vector<Preview> parse_list(const nlohmann::json& value);
// Replaces the open list and announces the difference: (opened, closed).
std::pair<size_t, size_t> set_open(std::vector<Preview> list);
// The flat interface's text form: not JSON leaves the list as it is.
void set_from_text(std::string_view json_text);
nlohmann::json open_previews();

std::expected<Fetched, FetchError> fetch(std::string_view preview_id, uint64_t offset, uint64_t max_len);
std::expected<FetchedChunk, FetchError> fetch_file(const std::string& path, uint64_t offset, uint64_t max_len);

namespace detail {
void reset();
}

}  // namespace brek::previews
