#include "BrekTmux.h"

#include "ConfigStore.h"
#include "SerialQueue.h"
#include "Theme.h"
#include "brek_terminal.h"

#include <QDir>

#include <QFileInfo>
#include <QProcess>

#include <future>

namespace BrekTmux {
namespace {

SerialQueue& styleQueue() {
    // Leaked: restyles may still be queued while the process exits.
    static SerialQueue* queue = new SerialQueue("brek.tmux.style");
    return *queue;
}

bool executable(const QString& file) {
    const QFileInfo info(file);
    return info.isFile() && info.isExecutable();
}

}  // namespace

const QString& socketPath() {
    static const QString path = [] {
        if (char* core = brek_tmux_socket_path()) {
            QString out = QString::fromUtf8(core);
            brek_free_string(core);
            return out;
        }
        return QDir::homePath() + "/.brek/tmux/brek";
    }();
    return path;
}

const QString& path() {
    static const QString tmux = [] {
        const auto resources = ConfigStore::resourcesFolder();
        if (!resources.empty()) {
            const QString bundled = QString::fromStdString((resources / "tmux" / "tmux").string());
            if (executable(bundled)) return bundled;
        }
        for (const char* candidate : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"})
            if (executable(candidate)) return QString(candidate);
        return QString("tmux");
    }();
    return tmux;
}

QString windowStyle(const Theme& theme) {
    const auto& bg = theme.terminalDefaultBg;
    const auto& fg = theme.terminalDefaultFg;
    return QString::asprintf("bg=#%02x%02x%02x,fg=#%02x%02x%02x", bg.r, bg.g, bg.b, fg.r, fg.g, fg.b);
}

void applyWindowStyle(const Theme& theme) {
    const QString style = windowStyle(theme);
    const QString program = path();
    const QString socket = socketPath();
    styleQueue().post([style, program, socket] {
        brek_tmux_ensure_socket();  // one socket in the private folder before tmux runs
        QProcess tmux;
        tmux.setProgram(program);
        tmux.setArguments({"-u", "-S", socket, "set", "-g", "window-style", style, ";", "set", "-g", "status", "off",
                           ";", "set", "-g", "mouse", "on", ";", "set-environment", "-g",
                           "CLAUDE_CODE_TMUX_TRUECOLOR", "1"});
        tmux.start();
        if (!tmux.waitForFinished(5000)) {
            tmux.kill();
            tmux.waitForFinished(1000);
        }
    });
}

void waitForRestyles() {
    std::promise<void> done;
    auto future = done.get_future();
    styleQueue().post([&done] { done.set_value(); });
    future.wait();
}

}  // namespace BrekTmux
