#include "PaneActivity.h"

#include <QDateTime>

PaneActivity& PaneActivity::shared() {
    static PaneActivity* s_shared = new PaneActivity;
    return *s_shared;
}

bool PaneActivity::isIdle(const QString& tmuxSessionName, uint32_t thresholdMs) {
    std::lock_guard guard(lock);
    auto it = lastOutput.find(tmuxSessionName);
    if (it == lastOutput.end()) return true;
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    return (now - it->second) * 1000.0 >= thresholdMs;
}
