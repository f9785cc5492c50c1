#include "event_loop/text_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <mutex>

namespace brek::event_loop {

namespace {

// SIGWINCH reaches us through a pipe so that poll wakes for it.
int s_winch_pipe[2] = {-1, -1};

void on_winch(int) {
    int saved = errno;
    char b = 1;
    (void)!::write(s_winch_pipe[1], &b, 1);
    errno = saved;
}

Result<int> winch_fd() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        if (::pipe2(s_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::strerror(errno);
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGWINCH, &sa, nullptr) != 0) error = std::strerror(errno);
    });
    if (!error.empty()) return fail("terminal: cannot watch window size: " + error);
    return s_winch_pipe[0];
}

Error os_error(std::string_view what) { return Error(fmt::format("terminal: {}: {}", what, std::strerror(errno))); }

}  // namespace

TextTerminal::~TextTerminal() { disable_raw_mode(); }

Result<TermSize> TextTerminal::size() const {
    struct winsize ws {};
    if (::ioctl(m_out, TIOCGWINSZ, &ws) != 0 && ::ioctl(m_in, TIOCGWINSZ, &ws) != 0)
        return std::unexpected(os_error("cannot read the window size"));
    return TermSize{ws.ws_col, ws.ws_row};
}

Result<void> TextTerminal::enable_raw_mode() {
    if (m_saved) return {};
    struct termios original {};
    if (::tcgetattr(m_in, &original) != 0) return std::unexpected(os_error("cannot read terminal settings"));
    struct termios raw = original;
    ::cfmakeraw(&raw);
    if (::tcsetattr(m_in, TCSANOW, &raw) != 0) return std::unexpected(os_error("cannot enter raw mode"));
    m_saved = original;
    return {};
}

void TextTerminal::disable_raw_mode() {
    if (!m_saved) return;
    (void)::tcsetattr(m_in, TCSANOW, &*m_saved);
    m_saved.reset();
}

Result<std::optional<TermEvent>> TextTerminal::poll_event(std::chrono::milliseconds timeout) {
    int winch = BREK_TRY(winch_fd());
    auto key_event = [this]() -> std::optional<TermEvent> {
        if (m_keys.empty()) return std::nullopt;
        TermEvent ev{TermEvent::Kind::Key, m_keys.front(), {}};
        m_keys.pop_front();
        return ev;
    };
    if (auto ev = key_event()) return ev;

    struct pollfd fds[2] = {{m_in, POLLIN, 0}, {winch, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n < 0) {
        if (errno == EINTR) return std::nullopt;
        return std::unexpected(os_error("cannot wait for input"));
    }
    if (n == 0) {
        // Nothing followed a cut sequence: a lone ESC was the Escape key.
        m_decoder.flush(m_keys);
        return key_event();
    }
    if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(winch, drain, sizeof drain) > 0) {
        }
        TermSize sz = BREK_TRY(size());
        return TermEvent{TermEvent::Kind::Resize, {}, sz};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = ::read(m_in, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return std::nullopt;
            return std::unexpected(os_error("cannot read input"));
        }
        if (got == 0) return fail("terminal: input closed");
        m_decoder.feed(std::string_view(buf, static_cast<std::size_t>(got)), m_keys);
        if (m_decoder.has_pending()) {
            // A terminal sends a key's sequence in one write; give the rest a moment.
            struct pollfd more {m_in, POLLIN, 0};
            if (::poll(&more, 1, 5) <= 0) m_decoder.flush(m_keys);
        }
    }
    return key_event();
}

}  // namespace brek::event_loop
