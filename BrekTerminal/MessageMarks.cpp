#include "MessageMarks.h"

#include "Theme.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace MessageMarks {

QString marksFile(qint64 sessionId) {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/BrekTerminal/marks/" +
           QString::number(sessionId) + ".json";
}

std::vector<Mark> parse(const QByteArray& bytes) {
    std::vector<Mark> out;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject()) return out;
    const QJsonValue marks = doc.object().value("marks");
    if (!marks.isArray()) return out;
    for (const QJsonValue& entry : marks.toArray())
        if (!entry.isObject()) return {};
    for (const QJsonValue& entry : marks.toArray()) {
        const QJsonObject o = entry.toObject();
        const QString kind = o.value("kind").toString();
        std::optional<Kind> k;
        if (kind == "user") k = Kind::user;
        else if (kind == "agent") k = Kind::agent;
        else if (kind == "tool") k = Kind::tool;
        else if (kind == "other") k = Kind::other;
        if (!k || !o.value("label").isString() || !o.value("match").isArray()) continue;
        QStringList match;
        bool strings = true;
        for (const QJsonValue& m : o.value("match").toArray()) {
            strings = strings && m.isString();
            match << m.toString();
        }
        if (!strings || match.isEmpty()) continue;
        out.push_back({*k, o.value("label").toString(), match});
    }
    return out;
}

std::vector<RowMark> rows(const QStringList& rowTexts, const std::vector<Mark>& marks) {
    static const QStringList openers{"> ", "❯ ", "› ", "● ", "⏺ ", "• ", "$ ", "# "};
    std::vector<RowMark> out;
    for (int r = 0; r < rowTexts.size(); ++r) {
        const QString text = rowTexts[r].trimmed();
        bool opens = false;
        for (const QString& o : openers) opens = opens || text.startsWith(o);
        if (!opens) continue;
        for (const Mark& mark : marks) {
            const bool hit = std::any_of(mark.match.begin(), mark.match.end(),
                                         [&](const QString& m) { return !m.isEmpty() && text.contains(m); });
            if (hit) {
                out.push_back({r, mark.kind, mark.label});
                break;
            }
        }
    }
    return out;
}

QColor color(Kind kind, const Theme& theme) {
    switch (kind) {
    case Kind::user: return theme.accent;
    case Kind::agent: return theme.statusLive;
    case Kind::tool: return theme.textMuted;
    case Kind::other: break;
    }
    return theme.textTertiary;
}

}  // namespace MessageMarks
