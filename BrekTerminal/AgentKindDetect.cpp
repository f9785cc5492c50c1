#include "AgentKindDetect.h"

#include "BrekTmux.h"

#include <QHash>
#include <QProcess>
#include <QStringList>

#include <vector>

namespace AgentKindDetect {

namespace {

std::optional<QString> run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(1000);
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

std::optional<qint64> parsePid(const QString& text) {
    bool ok = false;
    const qint64 pid = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return pid;
}

std::optional<TerminalAgentKind> fromProcessTable(qint64 panePid, const QString& psOutput) {
    QHash<qint64, std::vector<qint64>> children;
    QHash<qint64, QString> command;
    for (const QString& line : psOutput.split('\n')) {
        const QString t = line.trimmed();
        if (t.isEmpty()) continue;
        const QStringList first = t.split(' ', Qt::SkipEmptyParts);
        if (first.size() < 3) continue;
        bool okPid = false, okParent = false;
        const qint64 pid = first[0].toLongLong(&okPid), parent = first[1].toLongLong(&okParent);
        if (!okPid || !okParent) continue;
        // The command is the rest of the line after the two numbers.
        QString rest = t;
        for (int i = 0; i < 2; ++i) rest = rest.mid(rest.indexOf(first[i]) + first[i].size()).trimmed();
        children[parent].push_back(pid);
        command[pid] = rest;
    }
    bool claude = false;
    std::vector<qint64> stack{panePid};
    QHash<qint64, bool> seen;
    while (!stack.empty()) {
        const qint64 pid = stack.back();
        stack.pop_back();
        if (seen.value(pid)) continue;  // a table read mid-change can hold a loop
        seen[pid] = true;
        if (auto it = command.find(pid); it != command.end()) {
            const QString name = it->section('/', -1).toLower();
            if (name == "codex" || name.startsWith("codex-")) return TerminalAgentKind::codex;
            if (name == "claude" || name.startsWith("claude-")) claude = true;
        }
        for (qint64 child : children.value(pid)) stack.push_back(child);
    }
    if (claude) return TerminalAgentKind::claude;
    return std::nullopt;
}

std::optional<TerminalAgentKind> paneAgentKind(const QString& target) {
    const auto pidText =
        run(BrekTmux::path(), {"-u", "-S", BrekTmux::socketPath(), "display-message", "-t", target, "-p", "#{pane_pid}"});
    if (!pidText) return std::nullopt;
    const auto pid = parsePid(*pidText);
    if (!pid) return std::nullopt;
    const auto table = run("/bin/ps", {"-axo", "pid=,ppid=,comm="});
    if (!table || table->trimmed().isEmpty()) return std::nullopt;
    return fromProcessTable(*pid, *table);
}

}  // namespace AgentKindDetect
