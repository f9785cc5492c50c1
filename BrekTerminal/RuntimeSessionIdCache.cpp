#include "RuntimeSessionIdCache.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

RuntimeSessionIdCache::RuntimeSessionIdCache(Run run) : m_run(std::move(run)) {}

QString RuntimeSessionIdCache::shellCommand(const QString& executable, const QStringList& args) {
    QStringList pieces;
    for (const QString& piece : QStringList{executable} + args) {
        QString quoted = piece;
        quoted.replace("'", "'\\''");
        pieces << "'" + quoted + "'";
    }
    return pieces.join(' ');
}

std::optional<int64_t> RuntimeSessionIdCache::sessionIdIn(const QString& environment) {
    static const QRegularExpression space(R"([\s\x{0}]+)");
    for (const QString& piece : environment.split(space, Qt::SkipEmptyParts)) {
        if (!piece.startsWith("BREK_SESSION_ID=")) continue;
        bool ok = false;
        const qint64 id = piece.mid(16).toLongLong(&ok);
        if (ok && id >= 1) return id;
        return std::nullopt;
    }
    return std::nullopt;
}

void RuntimeSessionIdCache::refreshTableIfStale(Clock::time_point now) {
    if (m_tableAt && now - *m_tableAt < std::chrono::seconds(10)) return;
    m_tableAt = now;
    const QString table = m_run("/bin/ps", {"-axo", "pid=,ppid=,comm="}, 3);
    std::map<qint64, std::vector<qint64>> children;
    std::map<qint64, QString> command;
    static const QRegularExpression row(R"(^\s*(\S+)\s+(\S+)\s+(.*)$)");
    for (const QString& line : table.split('\n')) {
        const auto m = row.match(line);
        if (!m.hasMatch() || m.captured(3).trimmed().isEmpty()) continue;
        bool okPid = false, okParent = false;
        const qint64 pid = m.captured(1).toLongLong(&okPid), parent = m.captured(2).toLongLong(&okParent);
        if (!okPid || !okParent) continue;
        children[parent].push_back(pid);
        command[pid] = m.captured(3);
    }
    if (command.empty()) return;  // a failed read keeps the table we had
    m_children = std::move(children);
    m_command = std::move(command);
    std::erase_if(m_idByPid, [&](const auto& entry) {
        const auto it = m_command.find(entry.first);
        return it == m_command.end() || it->second != entry.second.command;
    });
}

std::optional<qint64> RuntimeSessionIdCache::agentProcess(qint64 panePid) const {
    std::optional<qint64> candidate;
    std::vector<qint64> stack{panePid};
    std::map<qint64, bool> seen;
    while (!stack.empty()) {
        const qint64 pid = stack.back();
        stack.pop_back();
        if (seen[pid]) continue;
        seen[pid] = true;
        const auto it = m_command.find(pid);
        const QString name = it == m_command.end() ? QString() : it->second.section('/', -1).toLower();
        if (name == "codex") return pid;
        if (name == "claude" || name.startsWith("claude-")) candidate = pid;
        if (const auto c = m_children.find(pid); c != m_children.end())
            for (qint64 child : c->second) stack.push_back(child);
    }
    return candidate;
}

std::map<QString, int64_t> RuntimeSessionIdCache::ids(const std::vector<Pane>& panes, Clock::time_point now) {
    std::lock_guard lock(m_lock);
    refreshTableIfStale(now);
    std::map<QString, int64_t> out;
    for (const Pane& pane : panes) {
        if (pane.pid <= 0) continue;
        const auto agent = agentProcess(pane.pid);
        if (!agent) continue;
        const auto command = m_command.find(*agent);
        if (command == m_command.end()) continue;
        std::optional<int64_t> id;
        if (const auto known = m_idByPid.find(*agent); known != m_idByPid.end() && known->second.command == command->second) {
            id = known->second.id;
        } else {
            id = sessionIdIn(m_run("/bin/ps", {"eww", "-p", QString::number(*agent), "-o", "command="}, 3));
            m_idByPid[*agent] = Known{command->second, id};
        }
        if (id) out[pane.name] = *id;
    }
    return out;
}

RuntimeSessionIdCache& RuntimeSessionIdCache::shared() {
    static RuntimeSessionIdCache cache([](const QString& exe, const QStringList& args, double timeout) -> QString {
        // This machine's environments are read exactly from /proc; ps would
        // run them into the command line.
        if (args.size() == 5 && args[0] == "eww") {
            QFile environ("/proc/" + args[2] + "/environ");
            if (environ.open(QIODevice::ReadOnly)) return QString::fromUtf8(environ.readAll()).replace(QChar(0), ' ');
        }
        QProcess p;
        p.start(exe, args);
        if (!p.waitForFinished(int(timeout * 1000))) {
            p.kill();
            p.waitForFinished(1000);
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    });
    return cache;
}

RuntimeSessionIdCache& RuntimeSessionIdCache::remote(const QString& key, Shell shell) {
    static std::mutex remoteLock;
    static std::map<QString, std::unique_ptr<RuntimeSessionIdCache>> caches;
    std::lock_guard lock(remoteLock);
    auto& slot = caches[key];
    if (!slot)
        slot = std::make_unique<RuntimeSessionIdCache>([shell](const QString& exe, const QStringList& args, double timeout) {
            return shell(shellCommand(exe, args), timeout);
        });
    return *slot;
}
