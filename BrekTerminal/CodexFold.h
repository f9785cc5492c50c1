#pragma once
// Codex activity folding: each block of tool activity (a bulleted line with
// its indented output) or of tool-server start-up warnings shows as one
// header line until clicked open; the rows it frees take older lines from
// the scrollback. The terminal's contents never change: a second grid is
// built for drawing.

#include "brek_terminal.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace CodexFoldLayout {

struct Block {
    enum class Kind { tool, startupNotice };
    QString key;  // "<kind>|<first row text>#<occurrence>", stable across frames
    int first = 0;
    int last = 0;
    Kind kind = Kind::tool;
    QString label;
    bool operator==(const Block&) const = default;
};

struct Result {
    std::vector<int> displayToSource;  // -1 for rows from the scrollback or blank, first
    std::map<int, Block> headers;      // display row of each block's first row
    int hiddenRowCount = 0;
    bool operator==(const Result&) const = default;
};

Result compute(const QStringList& rows, const QSet<QString>& failedServers, const QSet<QString>& expanded,
               std::optional<int> cursorRow);

}  // namespace CodexFoldLayout

class CodexFoldController {
public:
    // The grid to draw instead of `cells`, or null to draw them unchanged.
    const FfiCell* apply(const FfiCell* cells, int rows, int cols, std::optional<int> cursorRow, BrekTerminal* terminal,
                         bool enabled);
    std::optional<int> displayRow(int source) const;
    bool toggle(const CodexFoldLayout::Block& block);
    const CodexFoldLayout::Result& current() const { return m_current; }
    QSet<QString> failedServers;

private:
    const CodexFoldLayout::Result& layout(const FfiCell* cells, int rows, int cols, std::optional<int> cursorRow);

    QSet<QString> m_expanded;
    CodexFoldLayout::Result m_cached;
    std::chrono::steady_clock::time_point m_lastComputed{};
    size_t m_lastSignature = 0;
    bool m_needsRecompute = true;
    std::vector<FfiCell> m_foldBuffer;
    std::vector<FfiCell> m_fillBuffer;
    CodexFoldLayout::Result m_current;
};
