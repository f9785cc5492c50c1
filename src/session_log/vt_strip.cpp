#include "session_log/vt_strip.h"

#include <cstdint>

namespace brek::session_log {
namespace {

// The states of the classic DEC/ANSI parser that matter for stripping: what a
// byte means depends only on where inside a sequence it arrives.
enum class State { Ground, Escape, EscIntermediate, Csi, Osc, Dcs, DcsPassthrough, Sos, StringEsc };

// The output sink of the parser: the text collected so far.
class VtStripper {
public:
    void print(char32_t c) { append_utf8(c); }
    void execute(uint8_t c) {
        if (c == 0x08) {
            pop_char();
        } else if (c == 0x09 || c == 0x0A) {
            m_text += static_cast<char>(c);
        }
    }
    std::string& text() { return m_text; }

private:
    void append_utf8(char32_t c) {
        if (c < 0x80) {
            m_text += static_cast<char>(c);
        } else if (c < 0x800) {
            m_text += static_cast<char>(0xC0 | (c >> 6));
            m_text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            m_text += static_cast<char>(0xE0 | (c >> 12));
            m_text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            m_text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            m_text += static_cast<char>(0xF0 | (c >> 18));
            m_text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            m_text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            m_text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    void pop_char() {
        if (m_text.empty()) return;
        size_t i = m_text.size() - 1;
        while (i > 0 && (static_cast<uint8_t>(m_text[i]) & 0xC0) == 0x80) --i;
        m_text.resize(i);
    }
    std::string m_text;
};

class Parser {
public:
    explicit Parser(VtStripper& sink) : m_sink(sink) {}

    void advance(uint8_t b) {
        if (m_utf8_left > 0) {
            if ((b & 0xC0) == 0x80) {
                m_cp = (m_cp << 6) | (b & 0x3F);
                if (--m_utf8_left == 0) finish_char();
                return;
            }
            // A broken sequence: its start counts as one replacement character.
            m_utf8_left = 0;
            m_sink.print(0xFFFD);
        }
        // CAN and SUB abort any sequence; ESC starts a new one from anywhere
        // except inside a string, where it may begin the string terminator.
        if (b == 0x18 || b == 0x1A) {
            m_state = State::Ground;
            return;
        }
        if (b == 0x1B) {
            const bool in_string = m_state == State::Osc || m_state == State::Dcs || m_state == State::DcsPassthrough ||
                                   m_state == State::Sos;
            m_state = in_string ? State::StringEsc : State::Escape;
            return;
        }
        switch (m_state) {
            case State::Ground: ground(b); break;
            case State::Escape:
                if (b < 0x20) {
                    m_sink.execute(b);
                } else if (b < 0x30) {
                    m_state = State::EscIntermediate;
                } else if (b == '[') {
                    m_state = State::Csi;
                } else if (b == ']') {
                    m_state = State::Osc;
                } else if (b == 'P') {
                    m_state = State::Dcs;
                } else if (b == 'X' || b == '^' || b == '_') {
                    m_state = State::Sos;
                } else {
                    m_state = State::Ground;  // a two-byte escape sequence ends here
                }
                break;
            case State::EscIntermediate:
                if (b < 0x20) m_sink.execute(b);
                else if (b >= 0x30 && b != 0x7F) m_state = State::Ground;
                break;
            case State::Csi:
                if (b < 0x20) m_sink.execute(b);
                else if (b >= 0x40 && b <= 0x7E) m_state = State::Ground;
                break;
            case State::Osc:
                if (b == 0x07) m_state = State::Ground;
                break;
            case State::Dcs:
            case State::DcsPassthrough:
            case State::Sos: break;
            case State::StringEsc:
                // ESC \ ends the string; any other escape sequence begins after it.
                if (b == '\\') m_state = State::Ground;
                else {
                    m_state = State::Escape;
                    advance(b);
                }
                break;
        }
    }

    void finish() {
        if (m_utf8_left > 0) m_sink.print(0xFFFD);
        m_utf8_left = 0;
    }

private:
    void ground(uint8_t b) {
        if (b < 0x20) {
            m_sink.execute(b);
        } else if (b == 0x7F) {
            // DEL is ignored.
        } else if (b < 0x80) {
            m_sink.print(b);
        } else if ((b & 0xE0) == 0xC0 && b >= 0xC2) {
            start_char(b & 0x1F, 1, 0x80);
        } else if ((b & 0xF0) == 0xE0) {
            start_char(b & 0x0F, 2, 0x800);
        } else if ((b & 0xF8) == 0xF0 && b <= 0xF4) {
            start_char(b & 0x07, 3, 0x10000);
        } else {
            m_sink.print(0xFFFD);
        }
    }
    void start_char(uint32_t bits, int left, uint32_t min) {
        m_cp = bits;
        m_utf8_left = left;
        m_min = min;
    }
    void finish_char() {
        const bool ok = m_cp >= m_min && m_cp <= 0x10FFFF && !(m_cp >= 0xD800 && m_cp <= 0xDFFF);
        m_sink.print(ok ? static_cast<char32_t>(m_cp) : 0xFFFD);
    }

    VtStripper& m_sink;
    State m_state = State::Ground;
    uint32_t m_cp = 0;
    uint32_t m_min = 0;
    int m_utf8_left = 0;
};

}  // namespace

std::optional<std::string> vt_strip(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    VtStripper sink;
    Parser parser(sink);
    for (char c : bytes) parser.advance(static_cast<uint8_t>(c));
    parser.finish();
    if (sink.text().empty()) return std::nullopt;
    return std::move(sink.text());
}

}  // namespace brek::session_log
