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

// "N.assets": the folder beside the note N.md that holds its pictures.
std::string assets_dir_name(std::string_view note_stem);

// A Markdown picture standing alone on its line.
bool is_image_line(std::string_view line);

// Every picture of the text in order, as (alt text, target): a title and
// angle brackets dropped; an alt text holding "]" or an empty target is none.
std::vector<std::pair<std::string, std::string>> image_refs(std::string_view markdown);

// "N.ext": a known picture extension lowercased, anything else png.
std::string asset_file_name(size_t number, std::optional<std::string_view> extension);

// "![alt](STEM.assets/file)", the alt text on one line without brackets.
std::string image_line(std::string_view note_stem, std::string_view file_name, std::string_view alt);

// The text with the picture line below its source line, else its title, else
// at the top, set off by blank lines (unchanged when it holds the line already).
std::string insert_image_line(std::string_view text, std::string_view line);

// The file a reference names inside the notes folder; none for anything that
// could leave it (web addresses, file: links, absolute or home paths, a
// leading "." component, any "..").
std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& folder, std::string_view reference);

// At least one picture and at most `words` words besides pictures, a title
// that repeats a picture's name, and the "Saved from " / "Original: " lines.
bool is_picture_only(std::string_view text, size_t words);

}  // namespace brek::note_assets
