#pragma once
// Key presses of a text terminal: decoding the bytes a terminal in raw mode
// sends for them, and encoding them again as the bytes a program on our own
// pseudo-terminal expects.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace brek::event_loop {

enum class KeyCode : std::uint8_t {
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    Function,  // F1.. in `function`
    Char,      // `ch`
    Esc,
    Other,     // a sequence we recognise as one key but do not forward
};

struct KeyModifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool operator==(const KeyModifiers&) const = default;
};

struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;
    std::uint8_t function = 0;
    KeyModifiers modifiers{};
    bool operator==(const KeyEvent&) const = default;

    static KeyEvent character(char32_t c, KeyModifiers m = {}) { return {KeyCode::Char, c, 0, m}; }
    static KeyEvent key(KeyCode code, KeyModifiers m = {}) { return {code, 0, 0, m}; }
    static KeyEvent fkey(std::uint8_t n, KeyModifiers m = {}) { return {KeyCode::Function, 0, n, m}; }
};

// The bytes for one key press; empty for keys that send nothing.
// `application_cursor_keys` selects ESC O for the arrows (set by CSI ? 1 h).
std::string key_to_bytes(const KeyEvent& key, bool application_cursor_keys);

// Turns the byte stream of a text terminal in raw mode into key presses.
// Sequences cut at the end of one read are kept until the next read, or until
// `flush` decides that nothing more is coming (a lone ESC is the Escape key).
class KeyDecoder {
public:
    void feed(std::string_view bytes, std::deque<KeyEvent>& out);
    // Decodes whatever is held back as complete keys.
    void flush(std::deque<KeyEvent>& out);
    bool has_pending() const { return !m_pending.empty(); }

private:
    // Decodes one key at the start of `in`; returns the bytes used, or 0 when
    // the sequence is incomplete and `final` is false.
    std::size_t decode_one(std::string_view in, bool final, std::deque<KeyEvent>& out);

    std::string m_pending;
};

}  // namespace brek::event_loop
