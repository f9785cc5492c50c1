#pragma once
// When each pane last printed something, by tmux session name and by session
// row id. Panes write it after every read; idle checks read it. Any thread.

#include <QString>

#include <cstdint>
#include <map>
#include <mutex>

struct PaneActivity {
    static PaneActivity& shared();

    std::mutex lock;
    std::map<QString, double> lastOutput;
    std::map<int64_t, double> lastOutputById;

    // True when the session has no recorded output or it is at least the threshold old.
    bool isIdle(const QString& tmuxSessionName, uint32_t thresholdMs);
};
