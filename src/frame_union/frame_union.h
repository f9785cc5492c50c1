#pragma once
// Turns the output of a coding agent's full-screen interface, which redraws
// its whole screen frame after frame, into the lines of real content: lines
// that stayed on screen for three frames and are not interface furniture.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brek::grid {
struct Row;
}
namespace brek::terminal {
class Terminal;
}

namespace brek::frame_union {

struct CommittedLine {
    std::string text;
    std::string html;
    bool operator==(const CommittedLine&) const = default;
};

// One line of a snapshot: its text and its HTML rendering, both without
// trailing white space.
struct ScreenLine {
    std::string text;
    std::string html;
};

class FrameUnion {
public:
    static constexpr std::uint16_t kCols = 120;
    static constexpr std::uint16_t kRows = 40;

    FrameUnion();
    FrameUnion(FrameUnion&&) noexcept;
    FrameUnion& operator=(FrameUnion&&) noexcept;
    ~FrameUnion();

    // Adds output; every frame marker (cursor home) closes the frame before it.
    void feed(std::string_view bytes);
    // Processes held-back bytes and snapshots the screen as it stands; call it
    // once the stream has ended, or the last frame is never counted.
    void flush();
    // Lines committed since the last call, in commit order.
    std::vector<CommittedLine> drain_committed();
    // Every line that has earned its place, in the order it first appeared,
    // without partly drawn versions of longer lines.
    std::vector<CommittedLine> harvest() const;

    std::uint64_t frames() const { return m_frames; }

private:
    struct Seen {
        std::string html;
        std::uint64_t first_frame = 0;
        std::size_t first_row = 0;
        std::uint32_t count = 0;
        bool committed = false;
    };

    void process(std::string_view bytes);
    void snapshot();

    std::unique_ptr<terminal::Terminal> m_terminal;
    std::string m_pending;
    std::vector<std::string> m_committed;
    std::unordered_map<std::string, Seen> m_seen;
    std::uint64_t m_frames = 0;
    bool m_dirty = false;
};

// A whole recorded stream at once: feed, flush, harvest.
std::vector<CommittedLine> frame_union_all(std::string_view bytes);

// A screen row as text (base characters, spacers as spaces) and as HTML with
// the foreground colours and bold of its runs; neither trimmed.
ScreenLine styled_row(const grid::Row& row);

}  // namespace brek::frame_union
