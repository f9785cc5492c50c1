#pragma once
// Recognises a coding agent from the banner it prints at start-up. Each pane
// owns one and hands it every slice of raw output on its parse queue; it keeps
// a bounded, lowercased tail so a banner split across slices is still found.

#include "TerminalAgentKind.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

class TerminalAgentStreamClassifier {
public:
    static constexpr qsizetype maxTailCharacters = 24576;

    std::optional<TerminalAgentKind> ingest(const uint8_t* bytes, std::ptrdiff_t count);
    const QString& tail() const { return m_tail; }

private:
    QString m_tail;
};
