#include "TerminalText.h"

#include "base/text.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace TerminalText {

namespace {

std::u32string toU32(const QString& s) {
    std::u32string out;
    out.reserve(size_t(s.size()));
    for (char32_t c : s.toUcs4()) out.push_back(c);
    return out;
}

QString fromU32(std::u32string_view s) {
    return QString::fromUcs4(s.data(), qsizetype(s.size()));
}

bool isUrlDelimiter(char32_t c) { return std::u32string_view(U" \t'\"`()[]{}<>|\\^").find(c) != std::u32string_view::npos; }
bool isPathDelimiter(char32_t c) { return std::u32string_view(U" \t'\"()[]{}|;,").find(c) != std::u32string_view::npos; }

// The run of non-delimiters around col; the cell at col itself is never tested.
template <typename Delimiter>
std::u32string candidateAround(const std::u32string& text, int col, Delimiter isDelimiter) {
    int start = col;
    while (start > 0 && !isDelimiter(text[size_t(start - 1)])) --start;
    int end = col + 1;
    while (end < int(text.size()) && !isDelimiter(text[size_t(end)])) ++end;
    return text.substr(size_t(start), size_t(end - start));
}

const QSet<QString>& loopbackHosts() {
    static const QSet<QString> hosts{"localhost", "127.0.0.1", "0.0.0.0", "::1", "[::1]", "::", "[::]"};
    return hosts;
}

const QSet<QString>& openableExtensions() {
    static const QSet<QString> set{
        "md",   "markdown", "txt",  "json", "yaml",    "yml",  "toml", "xml",        "csv",    "png",  "jpg",  "jpeg",
        "gif",  "svg",      "webp", "heic", "heif",    "bmp",  "tif",  "tiff",       "icns",   "pdf",  "doc",  "docx",
        "ppt",  "pptx",     "xls",  "xlsx", "odt",     "ods",  "odp",  "rtf",        "epub",   "rs",   "swift", "go",
        "py",   "js",       "ts",   "tsx",  "jsx",     "rb",   "java", "kt",         "c",      "h",    "cpp",  "hpp",
        "m",    "mm",       "html", "css",  "scss",    "less", "sh",   "bash",       "zsh",    "fish", "sql",  "graphql",
        "proto", "dockerfile", "makefile", "gitignore", "env", "conf", "cfg", "ini", "properties", "lock", "mod", "sum"};
    return set;
}

const QSet<QString>& openableNames() {
    static const QSet<QString> set{"makefile", "dockerfile", "gemfile",  "rakefile", "procfile",
                                   "readme",   "license",    "changelog", "authors", "contributing"};
    return set;
}

bool isWordChar(char32_t c) {
    if (c == U' ' || c == 0) return false;
    return std::u32string_view(U"\t'\"`()[]{}<>|;,").find(c) == std::u32string_view::npos;
}

}  // namespace

std::vector<Span> selectionSpans(GridPos start, GridPos end, int rows, int cols) {
    std::vector<Span> spans;
    if (rows <= 0 || cols <= 0) return spans;
    const bool startFirst = start.row < end.row || (start.row == end.row && start.col <= end.col);
    const GridPos earlier = startFirst ? start : end;
    const GridPos later = startFirst ? end : start;
    const int smallRow = std::min(start.row, end.row), largeRow = std::max(start.row, end.row);
    const int firstRow = std::max(smallRow, 0);
    const int lastRow = std::min(largeRow, rows - 1);
    if (lastRow < firstRow) return spans;
    const int startCol = std::max(earlier.col, 0);
    const int endCol = std::min(later.col, cols - 1);
    for (int r = firstRow; r <= lastRow; ++r) {
        const int lo = r == smallRow ? startCol : 0;
        const int hi = r == largeRow ? endCol : cols - 1;
        if (hi >= lo) spans.push_back({r, lo, hi});
    }
    return spans;
}

bool insideSelection(GridPos start, GridPos end, GridPos p) {
    const bool startFirst = start.row < end.row || (start.row == end.row && start.col <= end.col);
    const GridPos a = startFirst ? start : end;
    const GridPos b = startFirst ? end : start;
    if (p.row < a.row || p.row > b.row) return false;
    if (p.row == a.row && p.col < a.col) return false;
    if (p.row == b.row && p.col > b.col) return false;
    return true;
}

char32_t cellChar(uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U' ';
    return cp == 0 ? U' ' : char32_t(cp);
}

std::u32string rowChars(const FfiCell* cells, int cols, int row) {
    std::u32string out;
    if (!cells || cols <= 0 || row < 0) return out;
    out.reserve(size_t(cols));
    const FfiCell* r = cells + size_t(row) * size_t(cols);
    for (int c = 0; c < cols; ++c) out.push_back(cellChar(r[c].codepoint));
    while (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

QString rowText(const FfiCell* cells, int cols, int row) { return fromU32(rowChars(cells, cols, row)); }

QString copyText(const FfiCell* cells, int rows, int cols, const std::vector<Span>& spans) {
    std::u32string out;
    size_t most = 0;
    for (const Span& s : spans) most += size_t(std::max(s.hi - s.lo + 1, 0)) + 1;
    out.reserve(most);
    bool joinNext = false;
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (i && !joinNext) out.push_back(U'\n');
        joinNext = false;
        if (s.row < 0 || s.row >= rows) continue;
        const FfiCell* r = cells + size_t(s.row) * size_t(cols);
        const size_t begin = out.size();
        for (int c = std::max(s.lo, 0); c <= std::min(s.hi, cols - 1); ++c)
            if (r[c].wide != 2) out.push_back(cellChar(r[c].codepoint));
        // A row the program's line ran past is one line with the next: a
        // wrapped command copies without a line break that would submit it.
        if (s.hi >= cols - 1 && (r[cols - 1].flags & BREK_CELL_WRAPLINE) && i + 1 < spans.size()) {
            joinNext = true;
            continue;
        }
        while (out.size() > begin && out.back() == U' ') out.pop_back();
    }
    return fromU32(out);
}

std::pair<GridPos, GridPos> wordAt(const FfiCell* cells, int rows, int cols, GridPos p) {
    if (!cells || p.row < 0 || p.row >= rows || p.col < 0 || p.col >= cols) return {p, p};
    const FfiCell* r = cells + size_t(p.row) * size_t(cols);
    auto word = [&](int c) { return r[c].wide == 2 || isWordChar(cellChar(r[c].codepoint)); };
    if (!word(p.col)) return {p, p};
    int lo = p.col, hi = p.col;
    while (lo > 0 && word(lo - 1)) --lo;
    while (hi + 1 < cols && word(hi + 1)) ++hi;
    return {{p.row, lo}, {p.row, hi}};
}

std::pair<GridPos, GridPos> lineAt(int cols, GridPos p) { return {{p.row, 0}, {p.row, std::max(cols - 1, 0)}}; }

int wheelLines(double dy, bool precise, double& accumulator) {
    if (precise) {
        accumulator += dy;
        const int n = int(std::trunc(accumulator / 3.0));
        accumulator -= 3.0 * n;
        return n;
    }
    return int(std::trunc(dy)) * 3;
}

QByteArray wheelReport(int button, int x, int y, bool sgr) {
    if (sgr) return QByteArray("\x1b[<") + QByteArray::number(button) + ';' + QByteArray::number(x) + ';' +
                    QByteArray::number(y) + 'M';
    QByteArray out("\x1b[M");
    out.append(char(button + 32));
    out.append(char(uchar(std::min(x + 32, 255))));
    out.append(char(uchar(std::min(y + 32, 255))));
    return out;
}

std::optional<QString> detectURL(const std::u32string& text, int col) {
    if (text.empty() || col < 0 || col >= int(text.size())) return std::nullopt;
    std::u32string cand = candidateAround(text, col, isUrlDelimiter);
    while (!cand.empty() && std::u32string_view(U".,;:!?").find(cand.back()) != std::u32string_view::npos)
        cand.pop_back();
    if (!cand.empty() && cand.back() == U')' && cand.find(U'(') == std::u32string::npos) cand.pop_back();
    if (cand.empty()) return std::nullopt;
    QString url = fromU32(cand);
    if (url.startsWith("www.", Qt::CaseInsensitive)) url.prepend("https://");
    {
        const QString hostPort = url.section('/', 0, 0);
        const QStringList pieces = hostPort.split(':', Qt::SkipEmptyParts);
        if (pieces.size() == 2) {
            bool ok = false;
            const int port = pieces[1].toInt(&ok);
            const bool digits = std::all_of(pieces[1].begin(), pieces[1].end(), [](QChar c) { return c.isDigit(); });
            if (ok && digits && port >= 1 && port <= 65535 && loopbackHosts().contains(pieces[0].toLower()))
                url.prepend("http://");
        }
    }
    const QString lower = url.toLower();
    const bool web = lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("file://");
    if (!web && !lower.startsWith("mailto:")) return std::nullopt;
    if (web && url.mid(url.indexOf("://") + 3).isEmpty()) return std::nullopt;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || url.contains(' ')) return std::nullopt;
    return url;
}

std::optional<QString> loopbackHost(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    const QString host = parsed.host().toLower();
    if (loopbackHosts().contains(host)) return host;
    return std::nullopt;
}

QString reachableURL(const QString& url) {
    QUrl parsed(url);
    if (!parsed.isValid() || parsed.host() != "0.0.0.0") return url;
    parsed.setHost("127.0.0.1");
    const QString out = parsed.toString();
    return out.isEmpty() ? url : out;
}

bool opensOnDesktop(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme == "mailto") return !parsed.path().isEmpty();
    return (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

std::optional<QString> fileURLPath(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.scheme().toLower() != "file") return std::nullopt;
    // Only this machine's files: file://otherhost/… names nothing here.
    if (!parsed.host().isEmpty() && parsed.host() != "localhost") return std::nullopt;
    const QString path = parsed.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

std::optional<QString> pathCandidate(const std::u32string& text, int col) {
    if (text.empty() || col < 0 || col >= int(text.size())) return std::nullopt;
    QString cand = fromU32(candidateAround(text, col, isPathDelimiter));
    static const QRegularExpression suffix(R"(:\d+(:\d+)?:?$)");
    const auto m = suffix.match(cand);
    if (m.hasMatch()) cand.truncate(m.capturedStart());
    if (cand.isEmpty()) return std::nullopt;
    return cand;
}

std::optional<QString> resolvePath(const QString& candidate, const std::vector<QString>& bases) {
    QString path;
    if (candidate.startsWith('/')) {
        path = candidate;
    } else if (candidate.startsWith('~')) {
        if (candidate != "~" && !candidate.startsWith("~/")) return std::nullopt;  // another user's home
        path = QDir::homePath() + candidate.mid(1);
    } else {
        if (bases.empty()) return std::nullopt;
        path = QDir(bases.front()).filePath(candidate);
    }
    path = QDir::cleanPath(path);
    const QFileInfo info(path);
    if (!info.exists() || info.isDir()) return std::nullopt;
    const QString ext = info.suffix().toLower();
    if (!ext.isEmpty()) return openableExtensions().contains(ext) ? std::optional(path) : std::nullopt;
    return openableNames().contains(info.fileName().toLower()) ? std::optional(path) : std::nullopt;
}

std::expected<QString, QString> typedPath(const QString& path) {
    for (char32_t c : path.toUcs4())
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
            return std::unexpected(QString("Not typed: the name of %1 holds a control character, which the pane would "
                                           "run as a key press. Rename the file and try again.")
                                       .arg(QString::fromStdString(brek::text::debug_quoted(path.toStdString()))));
    // Plain names stay plain, as agents read them best; anything a shell
    // would take apart is single-quoted.
    static const QRegularExpression plain(R"(^[A-Za-z0-9_./~+@%=,:-]+$)");
    if (plain.match(path).hasMatch() && !path.startsWith('~')) return path + ' ';
    return QString::fromStdString(brek::text::shell_quote(path.toStdString())) + ' ';
}

std::u32string foldCase(const QString& s) { return toU32(s.toLower()); }

std::vector<Match> searchRow(const FfiCell* row, int cols, const std::u32string& q) {
    std::vector<Match> out;
    if (q.empty() || cols <= 0) return out;
    // The row's characters without wide second halves, folded, in a buffer
    // reused across rows so a search of many rows allocates nothing.
    thread_local std::u32string chars;
    if (chars.size() < size_t(cols)) chars.resize(size_t(cols));
    char32_t* buf = chars.data();
    // Most rows are plain ASCII: one branch-free pass folds them; a row with
    // a wide or non-ASCII character takes the careful pass instead.
    uint32_t unusual = 0;
    for (int c = 0; c < cols; ++c) {
        const uint32_t cp = row[c].codepoint;
        unusual |= uint32_t(row[c].wide) | (cp & ~0x7Fu);
        const uint32_t folded = cp | (uint32_t(cp - U'A' < 26u) << 5);
        buf[c] = cp == 0 ? U' ' : char32_t(folded);
    }
    size_t n = size_t(cols);
    bool spacers = false;
    if (unusual) {
        n = 0;
        for (int c = 0; c < cols; ++c) {
            const FfiCell& cell = row[c];
            const uint32_t cp = cell.codepoint;
            if (cell.wide == 2) {
                spacers = true;
                continue;
            }
            char32_t ch;
            if (cp < 0x80) {
                ch = cp == 0 ? U' ' : char32_t(cp | (uint32_t(cp - U'A' < 26u) << 5));
            } else {
                ch = cellChar(cp);
                const QString lowered = QString::fromUcs4(&ch, 1).toLower();
                if (!lowered.isEmpty()) ch = lowered.toUcs4().value(0, ch);
            }
            buf[n++] = ch;
        }
    }
    const std::u32string_view text(buf, n);
    size_t at = text.find(q);
    if (at == std::u32string_view::npos) return out;
    // Character index to column: the same unless a wide character came before.
    std::vector<int> columns;
    if (spacers) {
        columns.reserve(n);
        for (int c = 0; c < cols; ++c)
            if (row[c].wide != 2) columns.push_back(c);
    }
    auto column = [&](size_t i) { return spacers ? columns[i] : int(i); };
    for (; at != std::u32string_view::npos; at = text.find(q, at + 1)) {
        const size_t last = at + q.size() - 1;
        const int col = column(at);
        const int lastCol = column(last) + (row[column(last)].wide == 1 ? 1 : 0);
        out.push_back({col, lastCol - col + 1});
    }
    return out;
}

}  // namespace TerminalText
