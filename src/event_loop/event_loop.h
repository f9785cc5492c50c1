#pragma once
// Runs the emulator inside an ordinary text terminal: the user's shell on a
// pseudo-terminal, its output fed to a Terminal on a reader thread, the screen
// redrawn differentially, and key presses turned into bytes for the shell.

#include "base/error.h"
#include "event_loop/keys.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brek::pty {
class Pty;
}
namespace brek::terminal {
class Terminal;
}

namespace brek::event_loop {

// The emulator shared by the loop and the reader thread.
struct SharedTerminal {
    std::mutex mutex;
    std::unique_ptr<terminal::Terminal> terminal;
};

// Messages from the reader thread to the loop: false = new output was
// processed, true = the session is over. The channel closes when the sender
// is dropped.
class Channel {
public:
    enum class Received { Processed, Ended, Closed, Empty };

    void send(bool ended);
    void close();
    Received try_recv();

private:
    std::mutex m_mutex;
    std::deque<bool> m_messages;
    bool m_closed = false;
};

class Sender {
public:
    explicit Sender(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
        if (m_channel) m_channel->close();
    }
    void send(bool ended) { m_channel->send(ended); }

private:
    std::shared_ptr<Channel> m_channel;
};

// The shell of this user: $SHELL, else the fallback login shell.
std::string user_shell();

// Runs until the shell ends (nothing) or an input/output error occurs (that
// error); the text terminal is restored on every path.
Result<void> run();

// Body of the reader thread: reads the pty, feeds the terminal, reports.
void reader_thread(std::shared_ptr<pty::Pty> pty, std::shared_ptr<SharedTerminal> terminal, Sender sender);

}  // namespace brek::event_loop
