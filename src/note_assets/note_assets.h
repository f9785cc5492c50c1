#pragma once
// The rules of pictures inside notes: which Markdown lines show a picture,
// what a picture refers to, how a copied picture is named and linked, and
// where a reference may point inside the notes folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::note_assets {

// A Markdown picture standing alone on its line.
bool is_image_line(std::string_view line);

// Every picture of the text in order, as (alt text, target); empty targets are left out.
std::vector<std::pair<std::string, std::string>> image_refs(std::string_view markdown);

// "N.ext": a known picture extension lowercased, anything else png.
std::string asset_file_name(size_t number, std::optional<std::string_view> extension);

// "![label](ID.assets/file)".
std::string image_line(std::string_view note_id, std::string_view file_name, std::string_view label);

// The text with the picture line below its source line or title (unchanged when it holds the line already).
std::string insert_image_line(std::string_view text, std::string_view line);

// The file a reference names inside the notes folder; none for anything that
// could leave it (web addresses, absolute or home paths, "./", "..").
std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& folder, std::string_view reference);

// At least one picture and at most `words` words besides the title, source lines and pictures.
bool is_picture_only(std::string_view text, size_t words);

}  // namespace brek::note_assets
