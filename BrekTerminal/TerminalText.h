#pragma once
// The pane's screen as text, and the pure rules its pointer, links, drops and
// search follow: selection spans, copying, wheel reports, link and path
// detection, what may go to the desktop's opener, how a path is typed, and
// matches of a search. Grid positions count from the top-left cell of the
// grid the pane drew.

#include "brek_terminal.h"

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace TerminalText {

struct GridPos {
    int row = 0;
    int col = 0;
    bool operator==(const GridPos&) const = default;
};

// One row's selected columns, both inclusive.
struct Span {
    int row = 0;
    int lo = 0;
    int hi = 0;
    bool operator==(const Span&) const = default;
};

std::vector<Span> selectionSpans(GridPos start, GridPos end, int rows, int cols);
// Whether a position lies inside the selection (rows and columns unclamped).
bool insideSelection(GridPos start, GridPos end, GridPos p);

// One character per cell: values that are no Unicode scalar become a space.
char32_t cellChar(uint32_t codepoint);
// Row r of a row-major snapshot, one character per cell (wide second halves
// kept, so character i is column i), trailing spaces removed.
std::u32string rowChars(const FfiCell* cells, int cols, int row);
QString rowText(const FfiCell* cells, int cols, int row);
// The selected text: each span's cells without wide second halves, trailing
// spaces removed, rows joined with LF, except a row that wrapped into the next.
QString copyText(const FfiCell* cells, int rows, int cols, const std::vector<Span>& spans);

// Word and line under a double or triple click.
std::pair<GridPos, GridPos> wordAt(const FfiCell* cells, int rows, int cols, GridPos p);
std::pair<GridPos, GridPos> lineAt(int cols, GridPos p);

// Lines a scroll event moves (positive toward older output); precise deltas
// gather in the accumulator, three points to a line; a wheel notch is three.
int wheelLines(double dy, bool precise, double& accumulator);
// One wheel report for button 64 (up) or 65 (down) at 1-based x, y.
QByteArray wheelReport(int button, int x, int y, bool sgr);

// A URL in the row's text around column col (the cell itself always counts).
std::optional<QString> detectURL(const std::u32string& text, int col);
// The lowercased host when it is a loopback name.
std::optional<QString> loopbackHost(const QString& url);
// 0.0.0.0 becomes 127.0.0.1, a host a browser can reach.
QString reachableURL(const QString& url);
// Only web and mail links go to the desktop's opener: anything else (file:,
// javascript:, custom schemes) could start a program there.
bool opensOnDesktop(const QString& url);
// A local file named by a file: URL, for the preview; none for any other URL.
std::optional<QString> fileURLPath(const QString& url);

// The path candidate around column col with any ":line:col" suffix removed.
std::optional<QString> pathCandidate(const std::u32string& text, int col);
// The candidate made absolute (tilde or the first base) when it names an
// existing file whose extension or name is one that opens.
std::optional<QString> resolvePath(const QString& candidate, const std::vector<QString>& bases);

// A path as typed into a pane: shell-quoted and followed by one space.
// Refused when the name holds a control character (a line feed would submit
// the line), with the message to show.
std::expected<QString, QString> typedPath(const QString& path);

struct Match {
    int col = 0;
    int len = 0;
    bool operator==(const Match&) const = default;
};
// Case-insensitive occurrences of the query in one row of cells; wide second
// halves are not characters, and a match over a wide character covers both columns.
std::vector<Match> searchRow(const FfiCell* rowCells, int cols, const std::u32string& loweredQuery);
std::u32string foldCase(const QString& s);

}  // namespace TerminalText
