#include "frame_union/frame_union.h"

#include "frame_union/styling.h"
#include "grid/grid.h"
#include "terminal/terminal.h"

#include <algorithm>
#include <unordered_set>

namespace brek::frame_union {

namespace {

constexpr std::string_view kMarker = "\x1b[H";

std::optional<std::string> foreground_part(const grid::Color& color) {
    using Kind = grid::Color::Kind;
    switch (color.kind) {
        case Kind::Named:
        case Kind::Indexed: return color_part_rgb(palette_rgb(color.v0));
        case Kind::Rgb: return color_part_rgb({color.v0, color.v1, color.v2});
        case Kind::Default: return std::nullopt;
    }
    return std::nullopt;
}

std::string cell_style(const grid::Cell& cell) {
    if (cell.codepoint == U'\u23BF') return "color:#b3aaa0";
    if (cell.codepoint == U'\u23FA') return "color:#bf4d2a;font-weight:600";
    std::string style;
    if (auto part = foreground_part(cell.fg)) style = *part;
    if (cell.flags.contains(grid::CellFlags::BOLD)) {
        if (!style.empty()) style += ';';
        style += "font-weight:600";
    }
    return style;
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

ScreenLine styled_row(const grid::Row& row) {
    ScreenLine line;
    std::string run_text, run_style;
    auto end_run = [&] {
        if (run_text.empty()) return;
        if (run_style.empty()) {
            append_html_escaped(line.html, run_text);
        } else {
            line.html += "<span style=\"" + run_style + "\">";
            append_html_escaped(line.html, run_text);
            line.html += "</span>";
        }
        run_text.clear();
    };
    for (std::size_t c = 0; c < row.size(); ++c) {
        const grid::Cell& cell = row[c];
        char32_t ch = cell.wide == grid::Cell::kSpacer ? U' ' : cell.codepoint;
        std::string style = cell_style(cell);
        if (style != run_style) {
            end_run();
            run_style = std::move(style);
        }
        std::string utf8;
        grid::append_utf8(utf8, ch);
        line.text += utf8;
        run_text += utf8;
    }
    end_run();
    return line;
}

FrameUnion::FrameUnion() : m_terminal(std::make_unique<terminal::Terminal>(kCols, kRows)) {}
FrameUnion::FrameUnion(FrameUnion&&) noexcept = default;
FrameUnion& FrameUnion::operator=(FrameUnion&&) noexcept = default;
FrameUnion::~FrameUnion() = default;

void FrameUnion::process(std::string_view bytes) {
    if (!bytes.empty()) m_terminal->process(bytes);
}

void FrameUnion::feed(std::string_view bytes) {
    m_pending.append(bytes);
    std::string_view in(m_pending);
    std::size_t pos = 0;
    for (;;) {
        std::size_t marker = in.find(kMarker, pos);
        if (marker == std::string_view::npos) break;
        process(in.substr(pos, marker - pos));
        if (m_dirty) snapshot();
        m_dirty = true;
        process(kMarker);
        pos = marker + kMarker.size();
    }
    // Hold back the start of a marker that the next call may complete.
    std::size_t held = 0;
    if (in.size() > pos && in.back() == '\x1b')
        held = 1;
    else if (in.size() >= pos + 2 && in.substr(in.size() - 2) == "\x1b[")
        held = 2;
    std::string_view rest = in.substr(pos, in.size() - pos - held);
    if (!rest.empty()) {
        process(rest);
        m_dirty = true;
    }
    m_pending.erase(0, in.size() - held);
}

void FrameUnion::flush() {
    if (!m_pending.empty()) {
        process(m_pending);
        m_pending.clear();
        m_dirty = true;
    }
    if (m_dirty) snapshot();
}

void FrameUnion::snapshot() {
    const grid::Grid& grid = m_terminal->grid();
    std::unordered_set<std::string> handled;
    for (std::size_t r = 0; r < grid.rows(); ++r) {
        ScreenLine line = styled_row(grid.row(r));
        std::string text(trim_end(line.text));
        if (trim(text).empty()) continue;
        if (!handled.insert(text).second) continue;
        line.html.resize(trim_end(line.html).size());

        auto [it, inserted] = m_seen.try_emplace(text);
        Seen& seen = it->second;
        if (inserted) {
            seen.first_frame = m_frames;
            seen.first_row = r;
        }
        ++seen.count;
        seen.html = std::move(line.html);
        if (seen.count > 2 && !seen.committed && !is_chrome(text)) {
            seen.committed = true;
            m_committed.push_back(text);
        }
    }
    ++m_frames;
}

std::vector<CommittedLine> FrameUnion::drain_committed() {
    std::vector<CommittedLine> out;
    out.reserve(m_committed.size());
    for (auto& text : m_committed) {
        auto it = m_seen.find(text);
        std::string html = it != m_seen.end() ? it->second.html : std::string();
        out.push_back({std::move(text), std::move(html)});
    }
    m_committed.clear();
    return out;
}

std::vector<CommittedLine> FrameUnion::harvest() const {
    struct Entry {
        const std::string* text;
        const Seen* seen;
        std::string_view key;  // the text trimmed on both sides
        bool dropped = false;
    };
    std::vector<Entry> entries;
    for (const auto& [text, seen] : m_seen)
        if (seen.count > 2 && !is_chrome(text)) entries.push_back({&text, &seen, trim(text)});

    std::vector<Entry*> by_text;
    for (auto& e : entries) by_text.push_back(&e);
    std::sort(by_text.begin(), by_text.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    for (std::size_t i = 0; i + 1 < by_text.size(); ++i) {
        // A line that a longer line begins with was that line, half drawn.
        // Short lines are exempt: they are often whole lines of their own.
        if (by_text[i + 1]->key.starts_with(by_text[i]->key) && char_count(by_text[i]->key) > 7)
            by_text[i]->dropped = true;
    }

    std::erase_if(entries, [](const Entry& e) { return e.dropped; });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.seen->first_frame != b.seen->first_frame) return a.seen->first_frame < b.seen->first_frame;
        return a.seen->first_row < b.seen->first_row;
    });
    std::vector<CommittedLine> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back({*e.text, e.seen->html});
    return out;
}

std::vector<CommittedLine> frame_union_all(std::string_view bytes) {
    FrameUnion u;
    u.feed(bytes);
    u.flush();
    return u.harvest();
}

}  // namespace brek::frame_union
