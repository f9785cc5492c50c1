#pragma once
// The registry row ids of the agents running in tmux panes, read from the
// BREK_SESSION_ID each agent is started with: the agent process below each
// pane's shell is found in the process table and its environment read, on
// this machine directly or on another through the caller's shell runner.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class RuntimeSessionIdCache {
public:
    using Clock = std::chrono::steady_clock;
    // Runs an executable with arguments and a time-out in seconds; its
    // standard output, or empty text when it failed.
    using Run = std::function<QString(const QString& executable, const QStringList& args, double timeout)>;
    using Shell = std::function<QString(const QString& commandLine, double timeout)>;

    struct Pane {
        QString name;
        qint64 pid = 0;
    };

    explicit RuntimeSessionIdCache(Run run);

    // Pane name to session id, for the panes whose agent carries one.
    std::map<QString, int64_t> ids(const std::vector<Pane>& panes, Clock::time_point now = Clock::now());

    // This machine: ps for the table, the agent's environment read from /proc.
    static RuntimeSessionIdCache& shared();
    // Another machine, by key; the first shell given for a key is kept.
    static RuntimeSessionIdCache& remote(const QString& key, Shell shell);
    // One command line, every piece single-quoted for a POSIX shell.
    static QString shellCommand(const QString& executable, const QStringList& args);
    // The id in "ps eww" output or an environ file's text (NULs as blanks).
    static std::optional<int64_t> sessionIdIn(const QString& environment);

private:
    void refreshTableIfStale(Clock::time_point now);
    std::optional<qint64> agentProcess(qint64 panePid) const;

    Run m_run;
    std::mutex m_lock;
    std::optional<Clock::time_point> m_tableAt;
    std::map<qint64, std::vector<qint64>> m_children;
    std::map<qint64, QString> m_command;
    struct Known {
        QString command;
        std::optional<int64_t> id;
    };
    std::map<qint64, Known> m_idByPid;
};
