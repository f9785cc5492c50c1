#pragma once
// Message marks of a session: which visible rows of its pane begin a marked
// message (the user's, the agent's, a tool's), read from a small JSON file,
// and drawn as a bar in the pane's left margin and a label pill at the row's
// right end, inside the pane's own frame.

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct Theme;

namespace MessageMarks {

enum class Kind { user, agent, tool, other };

struct Mark {
    Kind kind;
    QString label;
    QStringList match;
    bool operator==(const Mark&) const = default;
};

struct RowMark {
    int row = 0;
    Kind kind = Kind::other;
    QString label;
    bool operator==(const RowMark&) const = default;
};

// <data folder>/BrekTerminal/marks/<id>.json: this platform's place for an
// application's support files (~/.local/share unless XDG_DATA_HOME says otherwise).
QString marksFile(qint64 sessionId);
// The marks of a file's bytes; entries without a known kind, a string label
// or a non-empty list of match strings are skipped; anything that is not
// such an object gives none.
std::vector<Mark> parse(const QByteArray& bytes);
// The rows, top first, at which a marked message begins: a row whose text
// opens with a prompt or bullet and holds one of a mark's match strings.
std::vector<RowMark> rows(const QStringList& rowTexts, const std::vector<Mark>& marks);
QColor color(Kind kind, const Theme& theme);

}  // namespace MessageMarks
