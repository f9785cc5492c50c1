#include "TerminalAgentStreamClassifier.h"

#include <QTextBoundaryFinder>

namespace {

// Position where the last `keep` grapheme clusters of `text` begin.
qsizetype lastGraphemesStart(const QString& text, qsizetype keep) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype pos = text.size();
    for (qsizetype n = 0; n < keep; ++n) {
        const qsizetype prev = finder.toPreviousBoundary();
        if (prev < 0) return 0;
        pos = prev;
    }
    return pos;
}

}  // namespace

std::optional<TerminalAgentKind> TerminalAgentStreamClassifier::ingest(const uint8_t* bytes, std::ptrdiff_t count) {
    if (count < 1 || !bytes) return std::nullopt;
    m_tail += QString::fromUtf8(reinterpret_cast<const char*>(bytes), count).toLower();
    // UTF-16 units bound grapheme clusters from above, so the exact count is
    // only needed once the tail could be too long.
    if (m_tail.size() > maxTailCharacters) {
        const qsizetype start = lastGraphemesStart(m_tail, maxTailCharacters);
        if (start > 0) m_tail.remove(0, start);
    }
    for (const char* phrase : {">_ openai codex", "openai codex (v", "welcome to codex"}) {
        if (m_tail.contains(QLatin1String(phrase))) {
            m_tail.clear();
            return TerminalAgentKind::codex;
        }
    }
    for (const char* phrase : {"welcome to claude code", "claude code v"}) {
        if (m_tail.contains(QLatin1String(phrase))) {
            m_tail.clear();
            return TerminalAgentKind::claude;
        }
    }
    return std::nullopt;
}
