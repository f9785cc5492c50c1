#include "CodexFold.h"

#include "TerminalText.h"

#include <QHash>

#include <algorithm>

namespace CodexFoldLayout {

namespace {

bool startsWithBullet(const QString& row) {
    for (const char* b : {"•", "●", "◦", "⏺", "▪"})
        if (row.startsWith(QString::fromUtf8(b))) return true;
    return false;
}

bool isToolOutputStart(const QString& row) {
    if (!row.startsWith("  ") || row.size() < 3 || row[2] == ' ') return false;
    const char16_t c = row[2].unicode();
    return c >= 0x2500 && c <= 0x257F;  // box drawing: └ ├ │ ╰ …
}

bool indented(const QString& row) { return row.startsWith("  ") && !row.trimmed().isEmpty(); }

bool isStartupNotice(const QString& row, const QSet<QString>& failed) {
    if (!row.startsWith(QString::fromUtf8("⚠"))) return false;
    if (row.contains("MCP startup incomplete")) return true;
    if (!row.contains("MCP")) return false;
    return std::any_of(failed.begin(), failed.end(), [&](const QString& name) { return !name.isEmpty() && row.contains(name); });
}

}  // namespace

Result compute(const QStringList& rows, const QSet<QString>& failed, const QSet<QString>& expanded,
               std::optional<int> cursorRow) {
    std::vector<Block> blocks;
    QHash<QString, int> occurrences;
    const int n = int(rows.size());
    for (int r = 0; r < n;) {
        std::optional<Block::Kind> kind;
        int last = r;
        if (startsWithBullet(rows[r]) && r + 1 < n && isToolOutputStart(rows[r + 1])) {
            kind = Block::Kind::tool;
            last = r + 1;
            while (last + 1 < n && indented(rows[last + 1])) ++last;
        } else if (isStartupNotice(rows[r], failed)) {
            kind = Block::Kind::startupNotice;
            while (last + 1 < n && (indented(rows[last + 1]) || isStartupNotice(rows[last + 1], failed))) ++last;
        }
        const bool holdsCursor = cursorRow && *cursorRow >= r && *cursorRow <= last;
        if (kind && last > r && !holdsCursor) {
            const QString name = *kind == Block::Kind::tool ? "tool" : "startupNotice";
            const QString base = name + "|" + rows[r];
            const int occurrence = occurrences[base]++;
            QString label = rows[r].mid(1).trimmed();
            blocks.push_back({base + "#" + QString::number(occurrence), r, last, *kind, label});
        }
        r = last + 1;
    }
    Result result;
    if (blocks.empty()) return result;
    std::vector<bool> hidden(size_t(n), false);
    for (const Block& b : blocks)
        if (!expanded.contains(b.key))
            for (int r = b.first + 1; r <= b.last; ++r) hidden[size_t(r)] = true;
    result.hiddenRowCount = int(std::count(hidden.begin(), hidden.end(), true));
    result.displayToSource.assign(size_t(result.hiddenRowCount), -1);
    for (int r = 0; r < n; ++r)
        if (!hidden[size_t(r)]) result.displayToSource.push_back(r);
    for (const Block& b : blocks) {
        const auto at = std::find(result.displayToSource.begin(), result.displayToSource.end(), b.first);
        result.headers[int(at - result.displayToSource.begin())] = b;
    }
    return result;
}

}  // namespace CodexFoldLayout

namespace {

QStringList rowTexts(const FfiCell* cells, int rows, int cols) {
    QStringList out;
    for (int r = 0; r < rows; ++r) {
        std::u32string s;
        for (int c = 0; c < cols; ++c) {
            const FfiCell& cell = cells[size_t(r) * size_t(cols) + size_t(c)];
            if (cell.wide != 2) s.push_back(TerminalText::cellChar(cell.codepoint));
        }
        while (!s.empty() && s.back() == U' ') s.pop_back();
        out << QString::fromUcs4(s.data(), qsizetype(s.size()));
    }
    return out;
}

void writeText(FfiCell* row, int cols, const std::u32string& text, bool blankRest) {
    const FfiCell style = row[0];
    for (int c = 0; c < cols; ++c) {
        if (size_t(c) < text.size()) {
            row[c] = style;
            row[c].codepoint = text[size_t(c)];
            row[c].wide = 0;
            row[c].hyperlink = 0;
        } else if (blankRest) {
            row[c] = style;
            row[c].codepoint = ' ';
            row[c].flags = 0;
            row[c].wide = 0;
            row[c].hyperlink = 0;
        }
    }
}

}  // namespace

const CodexFoldLayout::Result& CodexFoldController::layout(const FfiCell* cells, int rows, int cols,
                                                           std::optional<int> cursorRow) {
    size_t signature = std::hash<int>{}(rows) ^ (std::hash<int>{}(cursorRow.value_or(-1)) << 1);
    for (int r = 0; r < rows; ++r) signature = signature * 1000003u ^ cells[size_t(r) * size_t(cols)].codepoint;
    const auto now = std::chrono::steady_clock::now();
    if (!m_needsRecompute && signature == m_lastSignature && now - m_lastComputed < std::chrono::milliseconds(120))
        return m_cached;
    m_needsRecompute = false;
    m_lastSignature = signature;
    m_lastComputed = now;
    m_cached = CodexFoldLayout::compute(rowTexts(cells, rows, cols), failedServers, m_expanded, cursorRow);
    return m_cached;
}

const FfiCell* CodexFoldController::apply(const FfiCell* cells, int rows, int cols, std::optional<int> cursorRow,
                                          BrekTerminal* terminal, bool enabled) {
    if (!enabled || rows <= 0 || cols <= 0) {
        m_current = {};
        return nullptr;
    }
    m_current = layout(cells, rows, cols, cursorRow);
    if (m_current.displayToSource.size() != size_t(rows)) return nullptr;
    const size_t count = size_t(rows) * size_t(cols);
    if (m_foldBuffer.size() < count) m_foldBuffer.assign(count, FfiCell{});
    const int hidden = m_current.hiddenRowCount;
    int got = 0;
    if (hidden >= 1) {
        if (m_fillBuffer.size() < size_t(hidden) * size_t(cols)) m_fillBuffer.assign(size_t(hidden) * size_t(cols), FfiCell{});
        got = int(brek_scrollback_snapshot(terminal, size_t(hidden), m_fillBuffer.data(), m_fillBuffer.size()));
    }
    const int k = hidden - got;
    for (int j = 0; j < rows; ++j) {
        FfiCell* out = m_foldBuffer.data() + size_t(j) * size_t(cols);
        const int s = m_current.displayToSource[size_t(j)];
        if (s < 0) {
            if (j >= k) std::copy_n(m_fillBuffer.data() + size_t(j - k) * size_t(cols), cols, out);
            else
                for (int c = 0; c < cols; ++c) out[c] = FfiCell{32, {}, {}, 0, 0, 0, 0};
            continue;
        }
        std::copy_n(cells + size_t(s) * size_t(cols), cols, out);
        const auto header = m_current.headers.find(j);
        if (header == m_current.headers.end()) continue;
        const auto& block = header->second;
        if (m_expanded.contains(block.key)) {
            writeText(out, std::min(cols, 2), U"▾ ", false);
        } else {
            const int n = block.last - block.first;
            QString text = QString::fromUtf8("▸ ") + block.label;
            if (n >= 1) text += QString("  (%1 %2)").arg(n).arg(n == 1 ? "line" : "lines");
            const auto ucs = text.toUcs4();
            writeText(out, cols, std::u32string(ucs.begin(), ucs.end()), true);
        }
    }
    return m_foldBuffer.data();
}

std::optional<int> CodexFoldController::displayRow(int source) const {
    if (m_current.displayToSource.empty()) return source;
    const auto& m = m_current.displayToSource;
    const auto it = std::find(m.begin(), m.end(), source);
    if (it == m.end()) return std::nullopt;
    return int(it - m.begin());
}

bool CodexFoldController::toggle(const CodexFoldLayout::Block& block) {
    if (m_expanded.contains(block.key)) m_expanded.remove(block.key);
    else m_expanded.insert(block.key);
    m_needsRecompute = true;
    if (m_expanded.size() > 128) m_expanded.clear();  // every block folds again
    return true;
}
