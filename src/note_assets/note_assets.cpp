#include "note_assets/note_assets.h"

#include "base/text.h"

#include <algorithm>
#include <array>

namespace brek::note_assets {
namespace {

std::string_view trim_view(std::string_view s) {
    const auto start = s.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(start, end - start + 1);
}

std::string_view trim_start(std::string_view s) {
    const auto start = s.find_first_not_of(" \t\r\n\v\f");
    return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

// Lines split at "\n" with one "\r" before it dropped; an empty text has none,
// and a final line feed opens no further line.
std::vector<std::string> note_lines(std::string_view text_in) {
    std::vector<std::string> out;
    for (auto l : text::lines(text_in)) out.emplace_back(l);
    return out;
}

bool is_letter(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (c <= 0xA9) return false;
    // Beyond U+00A9: count what is not punctuation, symbol or space in the
    // common blocks as a letter (the scripts people write captions in).
    if (text::is_unicode_space(c)) return false;
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF20) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xD7 || c == 0xF7)
        return false;
    return true;
}

void remove_all(std::string& s, const std::string& piece) {
    if (piece.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(piece, pos)) != std::string::npos) {
        s.replace(pos, piece.size(), " ");
        pos += 1;
    }
}

}  // namespace

std::string assets_dir_name(std::string_view note_stem) { return std::string(note_stem) + ".assets"; }

bool is_image_line(std::string_view line) {
    const std::string_view t = trim_view(line);
    return t.starts_with("![") && t.ends_with(')') && t.find("](") != std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> image_refs(std::string_view markdown) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : note_lines(markdown)) {
        size_t from = 0;
        for (;;) {
            const auto open = line.find("![", from);
            if (open == std::string::npos) break;
            const auto mid = line.find("](", open + 2);
            if (mid == std::string::npos) break;
            const auto close = line.find(')', mid + 2);
            if (close == std::string::npos) break;
            from = close + 1;
            const std::string_view alt = std::string_view(line).substr(open + 2, mid - open - 2);
            if (alt.find(']') != std::string_view::npos) continue;
            std::string_view target = trim_view(std::string_view(line).substr(mid + 2, close - mid - 2));
            if (const auto title = target.find(" \""); title != std::string_view::npos) target = trim_view(target.substr(0, title));
            while (target.starts_with('<')) target.remove_prefix(1);
            while (target.ends_with('>')) target.remove_suffix(1);
            target = trim_view(target);
            if (!target.empty()) out.emplace_back(std::string(trim_view(alt)), std::string(target));
        }
    }
    return out;
}

std::string asset_file_name(size_t number, std::optional<std::string_view> extension) {
    static constexpr std::array<std::string_view, 9> known{"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "heic", "webp"};
    std::string ext = "png";
    if (extension) {
        std::string_view e = trim_view(*extension);
        while (e.starts_with('.')) e.remove_prefix(1);
        const std::string lower = text::ascii_lower(e);
        if (std::find(known.begin(), known.end(), lower) != known.end()) ext = lower;
    }
    return std::to_string(number) + "." + ext;
}

std::string image_line(std::string_view note_stem, std::string_view file_name, std::string_view alt) {
    std::string clean(alt);
    for (char& c : clean)
        if (c == '[' || c == ']' || c == '\n' || c == '\r') c = ' ';
    return "![" + std::string(trim_view(clean)) + "](" + assets_dir_name(note_stem) + "/" + std::string(file_name) + ")";
}

std::string insert_image_line(std::string_view note, std::string_view line) {
    std::vector<std::string> lines = note_lines(note);
    for (const auto& l : lines)
        if (trim_view(l) == line) return std::string(note);

    std::optional<size_t> after;
    for (size_t i = 0; i < lines.size() && !after; ++i)
        if (trim_start(lines[i]).starts_with("Saved from ")) after = i;
    for (size_t i = 0; i < lines.size() && !after; ++i)
        if (trim_start(lines[i]).starts_with("# ")) after = i;
    const size_t at = after ? *after + 1 : 0;

    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(at));
    if (!out.empty() && !trim_view(out.back()).empty()) out.emplace_back();
    out.emplace_back(line);
    if (at < lines.size() && !trim_view(lines[at]).empty()) out.emplace_back();
    out.insert(out.end(), lines.begin() + static_cast<long>(at), lines.end());

    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
    if (note.ends_with('\n') || !joined.ends_with('\n')) joined += '\n';
    return joined;
}

std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& folder, std::string_view target) {
    const std::string_view t = trim_view(target);
    if (t.empty() || t.find("://") != std::string_view::npos || t.starts_with("file:") || t.starts_with('/') ||
        t.starts_with('~'))
        return std::nullopt;
    std::string rel;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t.substr(i, 3) == "%20") {
            rel += ' ';
            i += 2;
        } else {
            rel += t[i];
        }
    }
    size_t start = 0;
    for (bool first = true;; first = false) {
        const auto slash = rel.find('/', start);
        const std::string_view part = std::string_view(rel).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == ".." || (first && part == ".")) return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return folder / rel;
}

bool is_picture_only(std::string_view markdown, size_t max_words) {
    const auto refs = image_refs(markdown);
    if (refs.empty()) return false;
    std::vector<std::string> names;
    for (const auto& [alt, target] : refs) {
        names.push_back(text::ascii_lower(alt));
        std::string_view last = target;
        if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
        if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
        names.push_back(text::ascii_lower(last));
    }
    size_t words = 0;
    const auto lines = note_lines(markdown);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line(trim_view(lines[i]));
        for (const auto& [alt, target] : refs) remove_all(line, "![" + alt + "](" + target + ")");
        const std::string_view rest = trim_view(line);
        if (!rest.empty() && is_image_line(rest)) continue;
        if (i == 0 && rest.starts_with('#')) {
            const auto title = text::ascii_lower(trim_view(rest.substr(rest.find_first_not_of("# \t"))));
            if (std::find(names.begin(), names.end(), title) != names.end()) continue;
        }
        if (rest.starts_with("Saved from ") || rest.starts_with("Original: ")) continue;
        for (auto piece : text::unicode_words(rest)) {
            if (piece.find("://") != std::string_view::npos || piece.starts_with('/')) continue;
            const auto cps = text::to_utf32(piece);
            if (std::any_of(cps.begin(), cps.end(), is_letter)) ++words;
            if (words > max_words) return false;
        }
    }
    return true;
}

}  // namespace brek::note_assets
