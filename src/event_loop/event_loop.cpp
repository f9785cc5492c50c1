#include "event_loop/event_loop.h"

#include "base/text.h"
#include "base/log.h"
#include "base/thread.h"
#include "event_loop/text_terminal.h"
#include "pty/pty.h"
#include "renderer/cli/cli_renderer.h"
#include "terminal/terminal.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace brek::event_loop {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadBuffer = 8192;
constexpr int kPollMs = 100;
constexpr auto kEventWait = 16ms;
// The child side of a fresh pty may not be open yet; EIO then is no hang-up.
constexpr auto kEarlyEioGrace = 2s;
constexpr int kHangupsToEnd = 3;

Error io_error(std::string_view what, const std::error_code& error) {
    return Error(fmt::format("{}: {}", what, error.message()));
}

// Holds the text terminal in raw mode on the alternate screen; leaving by any
// path brings back the normal screen, the cursor and cooked mode.
class TerminalGuard {
public:
    explicit TerminalGuard(TextTerminal& tt) : m_tt(tt) {}
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    ~TerminalGuard() {
        static constexpr std::string_view kRestore = "\x1b[0m\x1b[?25h\x1b[?1049l";
        std::size_t done = 0;
        while (done < kRestore.size()) {
            ssize_t n = ::write(m_tt.output_fd(), kRestore.data() + done, kRestore.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        m_tt.disable_raw_mode();
    }

private:
    TextTerminal& m_tt;
};

Result<void> write_fully(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return std::unexpected(io_error("terminal: cannot write", std::error_code(errno, std::system_category())));
    }
    return {};
}

Result<void> draw(renderer::cli::CliRenderer& renderer, SharedTerminal& shared) {
    std::lock_guard lock(shared.mutex);
    const auto& term = *shared.terminal;
    auto cursor = term.cursor();
    return renderer.draw(term.grid(), cursor.row, cursor.col, cursor.visible);
}

Result<void> loop(TextTerminal& tt, const std::shared_ptr<pty::Pty>& pty, const std::shared_ptr<SharedTerminal>& shared,
                  TermSize size) {
    renderer::cli::CliRenderer renderer(size.cols, size.rows, tt.output_fd());
    auto channel = std::make_shared<Channel>();
    Sender sender(channel);
    auto started = thread::spawn_detached("pty-reader", [pty, shared, s = std::make_shared<Sender>(std::move(sender))] {
        reader_thread(pty, shared, std::move(*s));
    });
    if (!started) return fail("failed to spawn thread");

    BREK_TRY_VOID(draw(renderer, *shared));
    for (;;) {
        bool resized = false;
        auto event = BREK_TRY(tt.poll_event(kEventWait));
        if (event && event->kind == TermEvent::Kind::Key) {
            bool app_cursor;
            {
                std::lock_guard lock(shared->mutex);
                app_cursor = shared->terminal->mode().contains(terminal::TermMode::CURSOR_KEYS);
            }
            std::string bytes = key_to_bytes(event->key, app_cursor);
            if (!bytes.empty()) {
                auto written = pty->write(bytes);
                if (!written) return std::unexpected(io_error("pty: write", written.error()));
            }
        } else if (event && event->kind == TermEvent::Kind::Resize) {
            auto [cols, rows] = event->size;
            if (auto r = pty->resize(cols, rows); !r) return std::unexpected(io_error("pty: resize", r.error()));
            {
                std::lock_guard lock(shared->mutex);
                shared->terminal->resize(cols, rows);
            }
            BREK_TRY_VOID(renderer.resize(cols, rows));
            resized = true;
        }

        bool redraw = resized;
        switch (channel->try_recv()) {
            case Channel::Received::Ended:
            case Channel::Received::Closed: return {};
            case Channel::Received::Processed:
                // Collapse everything that piled up into one redraw.
                for (;;) {
                    auto more = channel->try_recv();
                    if (more == Channel::Received::Ended) return {};
                    if (more != Channel::Received::Processed) break;
                }
                redraw = true;
                break;
            case Channel::Received::Empty: break;
        }
        if (redraw) BREK_TRY_VOID(draw(renderer, *shared));
    }
}

}  // namespace

void Channel::send(bool ended) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(ended);
}

void Channel::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

Channel::Received Channel::try_recv() {
    std::lock_guard lock(m_mutex);
    if (!m_messages.empty()) {
        bool ended = m_messages.front();
        m_messages.pop_front();
        return ended ? Received::Ended : Received::Processed;
    }
    return m_closed ? Received::Closed : Received::Empty;
}

std::string user_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && *shell && text::is_valid_utf8(shell)) return shell;
    // The system's own default shell where it is installed; otherwise the
    // account's login shell, which every Linux system records.
    if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
    return "/bin/sh";
}

Result<void> run() {
    TextTerminal tt;
    TermSize size = BREK_TRY(tt.size());
    auto spawned = pty::Pty::spawn(user_shell(), size.cols, size.rows);
    if (!spawned) return std::unexpected(io_error("pty: cannot start the shell", spawned.error()));
    auto pty = std::make_shared<pty::Pty>(std::move(*spawned));
    auto shared = std::make_shared<SharedTerminal>();
    shared->terminal = std::make_unique<terminal::Terminal>(size.cols, size.rows);

    BREK_TRY_VOID(tt.enable_raw_mode());
    TerminalGuard guard(tt);
    BREK_TRY_VOID(write_fully(tt.output_fd(), "\x1b[?1049h\x1b[?25l"));
    return loop(tt, pty, shared, size);
}

void reader_thread(std::shared_ptr<pty::Pty> pty, std::shared_ptr<SharedTerminal> shared, Sender sender) {
    const auto started = std::chrono::steady_clock::now();
    std::string buffer(kReadBuffer, '\0');
    int hangups = 0;
    for (;;) {
        struct pollfd pfd {pty->master_fd(), POLLIN, 0};
        int n = ::poll(&pfd, 1, kPollMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            auto status = pty->try_wait();
            if (!status || status->has_value()) {
                // The child may have written its last bytes after this poll
                // looked: what the pty still holds is read before the end.
                for (;;) {
                    auto got = pty->read(std::span(buffer.data(), buffer.size()));
                    if (!got || *got == 0) break;
                    std::lock_guard lock(shared->mutex);
                    shared->terminal->process(std::string_view(buffer.data(), *got));
                    (void)shared->terminal->take_responses();
                }
                sender.send(false);
                sender.send(true);
                return;
            }
            continue;
        }

        bool processed = false;
        if (pfd.revents & (POLLIN | POLLHUP)) {
            for (;;) {
                auto got = pty->read(std::span(buffer.data(), buffer.size()));
                if (got && *got == 0) {
                    sender.send(true);
                    return;
                }
                if (got) {
                    std::string replies;
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->terminal->process(std::string_view(buffer.data(), *got));
                        replies = shared->terminal->take_responses();
                    }
                    // Programs that ask for the terminal's colours wait for the answer.
                    if (!replies.empty()) (void)pty->write_all(replies);
                    processed = true;
                    continue;
                }
                if (pty::is_would_block(got.error())) break;
                if (got.error().value() == EIO && std::chrono::steady_clock::now() - started < kEarlyEioGrace) break;
                sender.send(true);
                return;
            }
        }
        if (processed) {
            sender.send(false);
            hangups = 0;
        } else if (pfd.revents & POLLHUP) {
            if (++hangups >= kHangupsToEnd) {
                sender.send(true);
                return;
            }
        } else {
            hangups = 0;
        }
    }
}

}  // namespace brek::event_loop
