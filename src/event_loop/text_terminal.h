#pragma once
// The text terminal the stand-alone loop runs in: its size, raw mode, and key
// and window-size events read from standard input and SIGWINCH.

#include "base/error.h"
#include "event_loop/keys.h"

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace brek::event_loop {

struct TermSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

struct TermEvent {
    enum class Kind { Key, Resize } kind = Kind::Key;
    KeyEvent key{};
    TermSize size{};
};

class TextTerminal {
public:
    explicit TextTerminal(int in_fd = 0, int out_fd = 1) : m_in(in_fd), m_out(out_fd) {}
    TextTerminal(const TextTerminal&) = delete;
    TextTerminal& operator=(const TextTerminal&) = delete;
    ~TextTerminal();

    Result<TermSize> size() const;
    Result<void> enable_raw_mode();
    // Puts back the settings that enable_raw_mode replaced; errors are ignored.
    void disable_raw_mode();

    // Waits up to `timeout` for a key press or a window-size change.
    Result<std::optional<TermEvent>> poll_event(std::chrono::milliseconds timeout);

    int output_fd() const { return m_out; }

private:
    int m_in;
    int m_out;
    std::optional<struct termios> m_saved;
    KeyDecoder m_decoder;
    std::deque<KeyEvent> m_keys;
};

}  // namespace brek::event_loop
