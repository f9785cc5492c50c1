#include "note_assets/note_assets.h"

#include "base/text.h"

#include <algorithm>
#include <array>

namespace brek::note_assets {
namespace {

bool starts_with_ws_trimmed(std::string_view line, std::string_view prefix) {
    const auto pos = line.find_first_not_of(" \t\r\v\f");
    return pos != std::string_view::npos && line.substr(pos).starts_with(prefix);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

bool is_image_line(std::string_view line) {
    const std::string t = text::trim(line);
    return t.starts_with("![") && t.ends_with(')') && t.find("](") != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> image_refs(std::string_view markdown) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto line : split_lines(markdown)) {
        size_t from = 0;
        for (;;) {
            const auto open = line.find("![", from);
            if (open == std::string_view::npos) break;
            const auto mid = line.find("](", open + 2);
            if (mid == std::string_view::npos) break;
            const auto close = line.find(')', mid + 2);
            if (close == std::string_view::npos) break;
            std::string alt(line.substr(open + 2, mid - open - 2));
            std::string target = text::trim(line.substr(mid + 2, close - mid - 2));
            if (const auto title = target.find(" \""); title != std::string::npos) target = text::trim(target.substr(0, title));
            if (target.size() >= 2 && target.front() == '<' && target.back() == '>') target = target.substr(1, target.size() - 2);
            if (!target.empty()) out.emplace_back(std::move(alt), std::move(target));
            from = close + 1;
        }
    }
    return out;
}

std::string asset_file_name(size_t number, std::optional<std::string_view> extension) {
    static constexpr std::array<std::string_view, 9> known{"jpeg", "heic", "webp", "tiff", "png",
                                                           "jpg",  "gif",  "tif",  "bmp"};
    std::string ext = "png";
    if (extension) {
        std::string e = text::trim(*extension);
        e.erase(0, e.find_first_not_of('.') == std::string::npos ? e.size() : e.find_first_not_of('.'));
        e = text::ascii_lower(e);
        if (std::find(known.begin(), known.end(), e) != known.end()) ext = e;
    }
    return std::to_string(number) + "." + ext;
}

std::string image_line(std::string_view note_id, std::string_view file_name, std::string_view label) {
    std::string clean(label);
    for (char& c : clean)
        if (c == '[' || c == ']' || c == '\n' || c == '\r') c = ' ';
    return "![" + text::trim(clean) + "](" + std::string(note_id) + ".assets/" + std::string(file_name) + ")";
}

std::string insert_image_line(std::string_view text_in, std::string_view line) {
    std::vector<std::string> lines;
    for (auto l : split_lines(text_in)) lines.emplace_back(l);
    if (!lines.empty() && lines.back().empty() && !text_in.empty()) lines.pop_back();  // the final line feed
    const std::string wanted = text::trim(line);
    for (const auto& l : lines)
        if (text::trim(l) == wanted) return std::string(text_in);

    std::optional<size_t> after;
    for (size_t i = 0; i < lines.size() && !after; ++i)
        if (starts_with_ws_trimmed(lines[i], "Saved from ")) after = i;
    for (size_t i = 0; i < lines.size() && !after; ++i)
        if (lines[i].starts_with("# ")) after = i;
    const size_t at = after ? *after + 1 : 0;
    std::vector<std::string> insert;
    if (at > 0 && !text::trim(lines[at - 1]).empty()) insert.emplace_back();
    insert.emplace_back(line);
    if (at < lines.size() && !text::trim(lines[at]).empty()) insert.emplace_back();
    lines.insert(lines.begin() + long(at), insert.begin(), insert.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& folder, std::string_view reference) {
    if (reference.empty() || reference.find("://") != std::string_view::npos || reference.starts_with("file:") ||
        reference.starts_with('/') || reference.starts_with('~') || reference.starts_with("./"))
        return std::nullopt;
    std::string ref;
    for (size_t i = 0; i < reference.size(); ++i) {
        if (reference.substr(i, 3) == "%20") {
            ref += ' ';
            i += 2;
        } else {
            ref += reference[i];
        }
    }
    const std::filesystem::path rel(ref);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    return folder / rel;
}

bool is_picture_only(std::string_view body, size_t allowance) {
    if (image_refs(body).empty()) return false;
    size_t words = 0;
    bool title_seen = false;
    for (auto raw : split_lines(body)) {
        const std::string line = text::trim(raw);
        if (line.empty()) continue;
        if (!title_seen) {  // the title line, as the note's title is taken
            title_seen = true;
            continue;
        }
        if (line.starts_with("Saved from ") || line.starts_with("Original: ")) continue;
        std::string rest = line;
        // Pictures inside the line do not count as words.
        for (;;) {
            const auto open = rest.find("![");
            if (open == std::string::npos) break;
            const auto mid = rest.find("](", open);
            const auto close = mid == std::string::npos ? std::string::npos : rest.find(')', mid);
            if (close == std::string::npos) break;
            rest.erase(open, close - open + 1);
        }
        words += text::words(rest).size();
        if (words > allowance) return false;
    }
    return true;
}

}  // namespace brek::note_assets
