#include "mcp_handler/marked_block.h"

#include "base/text.h"

namespace brek::mcp_handler {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view trim_end(std::string_view s) {
    const auto e = s.find_last_not_of(kSpace);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s) {
    s = trim_end(s);
    const auto b = s.find_first_not_of(kSpace);
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// The block's first content line, when it is long enough to find the old
// block by: a short line would match unrelated text.
std::string_view anchor_line(std::string_view block, std::string_view begin_marker, std::string_view end_marker) {
    size_t start = 0;
    while (start <= block.size()) {
        const size_t nl = block.find('\n', start);
        const auto line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const auto t = trim(line);
        if (!t.empty() && t != begin_marker && t != end_marker) return line.size() >= 4 ? line : std::string_view();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {};
}

}  // namespace

std::string upsert_block_text(std::string_view text, std::string_view begin_marker, std::string_view end_marker,
                              std::string_view block) {
    const std::string_view trimmed_block = trim_end(block);
    const std::string_view anchor = anchor_line(trimmed_block, begin_marker, end_marker);
    std::string out;
    bool replaced = false;
    std::string_view rest = text;
    while (!begin_marker.empty() && !end_marker.empty()) {
        const size_t b = rest.find(begin_marker);
        const size_t e = rest.find(end_marker);
        size_t cut_start = 0, cut_end = 0;
        if (e != std::string_view::npos && (b == std::string_view::npos || e < b)) {
            // A stray end marker: its begin marker was deleted by hand.
            cut_start = e;
            if (!anchor.empty()) {
                const size_t a = rest.substr(0, e).rfind(anchor);
                if (a != std::string_view::npos && (a == 0 || rest[a - 1] == '\n')) cut_start = a;
            }
            cut_end = e + end_marker.size();
        } else if (b != std::string_view::npos) {
            const size_t end = rest.find(end_marker, b);
            if (end == std::string_view::npos) break;
            cut_start = rest.substr(0, end).rfind(begin_marker);
            cut_end = end + end_marker.size();
        } else {
            break;
        }
        out += rest.substr(0, cut_start);
        if (!replaced) {
            out += trimmed_block;
            replaced = true;
        } else {
            out.erase(trim_end(out).size());
        }
        rest = rest.substr(cut_end);
    }
    out += rest;
    if (replaced) return out;
    if (trim(text).empty()) return std::string(block);
    return std::string(trim_end(text)) + "\n\n" + std::string(block);
}

}  // namespace brek::mcp_handler
