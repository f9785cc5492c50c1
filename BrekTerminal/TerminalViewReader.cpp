// The pane's reader: a thread that waits on the pseudo-terminal, gathers
// what the child wrote into chunks for the parse queue and notes the output
// time; and the timer that notices the child's exit.

#include "TerminalView.h"

#include "BrekLog.h"
#include "PaneActivity.h"
#include "SerialQueue.h"

#include <QDateTime>
#include <QTimer>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kReadBufferSize = 16384;
constexpr size_t kReadChunkLimit = 524288;

}  // namespace

void TerminalView::startPtyReader() {
    const int fd = brek_master_fd(m_terminal->handle());
    m_readerStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_reader = std::thread([this, fd, stopFd = m_readerStopFd] { readLoop(fd, stopFd); });
}

void TerminalView::readLoop(int masterFd, int stopFd) {
    pthread_setname_np(pthread_self(), "brek.pane.read");
    BrekTerminal* handle = m_terminal->handle();
    std::vector<uint8_t> buffer(kReadBufferSize);
    for (;;) {
        pollfd fds[2] = {{masterFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        std::string chunk;
        bool ended = false;
        while (chunk.size() < kReadChunkLimit) {
            const int64_t n = brek_pty_read(handle, buffer.data(), buffer.size());
            if (n > 0) {
                chunk.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
                const auto pub = published();
                const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
                auto& activity = PaneActivity::shared();
                std::lock_guard lock(activity.lock);
                if (pub.tmuxSessionName && !pub.tmuxSessionName->isEmpty()) activity.lastOutput[*pub.tmuxSessionName] = now;
                if (pub.tmuxSessionId && *pub.tmuxSessionId > 0) activity.lastOutputById[*pub.tmuxSessionId] = now;
            } else if (n == 0 || n == -1) {
                BrekLog::writeLine("pty", QString("[%1] PTY EOF, stopping read source").arg(published().paneId));
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (m_readerStopped) return;
                        m_readerStopped = true;
                        // Ends the core's session log and reaps the child without waiting.
                        brek_end_session(m_terminal->handle());
                    },
                    Qt::QueuedConnection);
                ended = true;
                break;
            } else {
                break;  // nothing now (or an error the core logged): wait for the next wake-up
            }
        }
        if (!chunk.empty()) m_parseQueue->post([this, chunk = std::move(chunk)]() mutable { appendOutput(std::move(chunk)); });
        if (ended) break;
    }
    BrekLog::writeLine("pty", QString("[%1] read source CANCELLED").arg(published().paneId));
}

void TerminalView::stopReader() {
    if (m_readerStopFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_readerStopFd, &one, sizeof one);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_readerStopFd >= 0) {
        ::close(m_readerStopFd);
        m_readerStopFd = -1;
    }
}

void TerminalView::startExitTimer() {
    m_exitTimer = new QTimer(this);
    m_exitTimer->setSingleShot(false);
    connect(m_exitTimer, &QTimer::timeout, this, [this] {
        m_exitTimer->setInterval(5000);
        const int32_t status = brek_try_wait(m_terminal->handle());
        if (status == -1) return;
        BrekLog::writeLine("pty", QString("[%1] shell exited with status %2").arg(paneId()).arg(status));
        m_exitTimer->stop();
        m_exitTimer->deleteLater();
        m_exitTimer = nullptr;
        const auto name = tmuxSessionName();
        if (isRemoteSession && name) {
            BrekLog::writeLine("pty", QString("[%1] remote session '%2' — requesting reattach").arg(paneId(), *name));
            emit reattachRequested(paneId(), *name);
            return;
        }
        if (onShellExit) onShellExit();
    });
    m_exitTimer->start(3000);
}

