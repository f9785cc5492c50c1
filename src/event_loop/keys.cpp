#include "event_loop/keys.h"

#include <charconv>
#include <vector>

namespace brek::event_loop {

namespace {

constexpr char kEsc = '\x1b';

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string control_char_bytes(char32_t c) {
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 1));
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 1));
    if (c == ' ') return std::string(1, '\0');
    if (c == '\\') return "\x1c";
    if (c == ']') return "\x1d";
    return {};
}

KeyModifiers modifiers_from_param(int param) {
    // xterm encodes modifiers as 1 + (shift | alt << 1 | control << 2).
    if (param < 2) return {};
    int bits = param - 1;
    return {(bits & 1) != 0, (bits & 4) != 0, (bits & 2) != 0};
}

std::vector<int> csi_params(std::string_view text) {
    std::vector<int> params;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        int value = 0;
        std::from_chars(text.data() + start, text.data() + end, value);
        params.push_back(value);
        start = end + 1;
    }
    return params;
}

KeyEvent csi_key(std::string_view params_text, char final_byte) {
    if (!params_text.empty() && (params_text[0] < '0' || params_text[0] > ';'))
        return KeyEvent::key(KeyCode::Other);  // private sequences: mouse and focus reports
    auto params = csi_params(params_text);
    KeyModifiers mods = modifiers_from_param(params.size() > 1 ? params[1] : 0);
    switch (final_byte) {
        case 'A': return KeyEvent::key(KeyCode::Up, mods);
        case 'B': return KeyEvent::key(KeyCode::Down, mods);
        case 'C': return KeyEvent::key(KeyCode::Right, mods);
        case 'D': return KeyEvent::key(KeyCode::Left, mods);
        case 'H': return KeyEvent::key(KeyCode::Home, mods);
        case 'F': return KeyEvent::key(KeyCode::End, mods);
        case 'Z': return KeyEvent::key(KeyCode::BackTab, mods);
        case 'P': return KeyEvent::fkey(1, mods);
        case 'Q': return KeyEvent::fkey(2, mods);
        case 'R': return KeyEvent::fkey(3, mods);
        case 'S': return KeyEvent::fkey(4, mods);
        case '~': break;
        default: return KeyEvent::key(KeyCode::Other);
    }
    switch (params[0]) {
        case 1: case 7: return KeyEvent::key(KeyCode::Home, mods);
        case 4: case 8: return KeyEvent::key(KeyCode::End, mods);
        case 2: return KeyEvent::key(KeyCode::Insert, mods);
        case 3: return KeyEvent::key(KeyCode::Delete, mods);
        case 5: return KeyEvent::key(KeyCode::PageUp, mods);
        case 6: return KeyEvent::key(KeyCode::PageDown, mods);
        case 11: case 12: case 13: case 14: case 15: return KeyEvent::fkey(static_cast<std::uint8_t>(params[0] - 10), mods);
        case 17: case 18: case 19: case 20: case 21: return KeyEvent::fkey(static_cast<std::uint8_t>(params[0] - 11), mods);
        case 23: case 24: return KeyEvent::fkey(static_cast<std::uint8_t>(params[0] - 12), mods);
        default: return KeyEvent::key(KeyCode::Other);
    }
}

KeyEvent ss3_key(char c) {
    switch (c) {
        case 'A': return KeyEvent::key(KeyCode::Up);
        case 'B': return KeyEvent::key(KeyCode::Down);
        case 'C': return KeyEvent::key(KeyCode::Right);
        case 'D': return KeyEvent::key(KeyCode::Left);
        case 'H': return KeyEvent::key(KeyCode::Home);
        case 'F': return KeyEvent::key(KeyCode::End);
        case 'P': return KeyEvent::fkey(1);
        case 'Q': return KeyEvent::fkey(2);
        case 'R': return KeyEvent::fkey(3);
        case 'S': return KeyEvent::fkey(4);
        default: return KeyEvent::key(KeyCode::Other);
    }
}

// One key that does not start with ESC; 0 when a UTF-8 sequence is cut short.
std::size_t decode_plain(std::string_view in, bool final, KeyEvent& key) {
    auto b = static_cast<unsigned char>(in[0]);
    KeyModifiers ctrl{false, true, false};
    if (b == 0x0D) return key = KeyEvent::key(KeyCode::Enter), 1;
    if (b == 0x09) return key = KeyEvent::key(KeyCode::Tab), 1;
    if (b == 0x7F) return key = KeyEvent::key(KeyCode::Backspace), 1;
    if (b == 0x00) return key = KeyEvent::character(' ', ctrl), 1;
    if (b <= 0x1A) return key = KeyEvent::character(U'a' + b - 1, ctrl), 1;
    if (b < 0x20) {
        static constexpr char32_t kRest[] = {U'[', U'\\', U']', U'^', U'_'};
        return key = KeyEvent::character(kRest[b - 0x1B], ctrl), 1;
    }
    if (b < 0x80) return key = KeyEvent::character(b), 1;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len == 1 || b >= 0xF8) return key = KeyEvent::key(KeyCode::Other), 1;  // stray continuation byte
    if (in.size() < len) {
        if (!final) return 0;
        return key = KeyEvent::key(KeyCode::Other), in.size();
    }
    char32_t c = b & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        auto cb = static_cast<unsigned char>(in[i]);
        if ((cb & 0xC0) != 0x80) return key = KeyEvent::key(KeyCode::Other), i;
        c = (c << 6) | (cb & 0x3F);
    }
    return key = KeyEvent::character(c), len;
}

}  // namespace

std::string key_to_bytes(const KeyEvent& key, bool application_cursor_keys) {
    const char* cursor = application_cursor_keys ? "\x1bO" : "\x1b[";
    switch (key.code) {
        case KeyCode::Backspace: return "\x7f";
        case KeyCode::Enter: return "\r";
        case KeyCode::Left: return std::string(cursor) + 'D';
        case KeyCode::Right: return std::string(cursor) + 'C';
        case KeyCode::Up: return std::string(cursor) + 'A';
        case KeyCode::Down: return std::string(cursor) + 'B';
        case KeyCode::Home: return "\x1b[H";
        case KeyCode::End: return "\x1b[F";
        case KeyCode::PageUp: return "\x1b[5~";
        case KeyCode::PageDown: return "\x1b[6~";
        case KeyCode::Tab: return "\t";
        case KeyCode::BackTab: return "\x1b[Z";
        case KeyCode::Delete: return "\x1b[3~";
        case KeyCode::Insert: return "\x1b[2~";
        case KeyCode::Esc: return "\x1b";
        case KeyCode::Function: {
            static constexpr const char* kF[] = {"\x1bOP",   "\x1bOQ",   "\x1bOR",   "\x1bOS",
                                                 "\x1b[15~", "\x1b[17~", "\x1b[18~", "\x1b[19~",
                                                 "\x1b[20~", "\x1b[21~", "\x1b[23~", "\x1b[24~"};
            if (key.function >= 1 && key.function <= 12) return kF[key.function - 1];
            return {};
        }
        case KeyCode::Char: {
            if (key.modifiers.control) return control_char_bytes(key.ch);
            std::string out;
            if (key.modifiers.alt) out += kEsc;
            append_utf8(out, key.ch);
            return out;
        }
        case KeyCode::Other: return {};
    }
    return {};
}

void KeyDecoder::feed(std::string_view bytes, std::deque<KeyEvent>& out) {
    m_pending.append(bytes);
    std::string_view in(m_pending);
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t used = decode_one(in.substr(pos), false, out);
        if (used == 0) break;
        pos += used;
    }
    m_pending.erase(0, pos);
}

void KeyDecoder::flush(std::deque<KeyEvent>& out) {
    std::string_view in(m_pending);
    std::size_t pos = 0;
    while (pos < in.size()) pos += decode_one(in.substr(pos), true, out);
    m_pending.clear();
}

std::size_t KeyDecoder::decode_one(std::string_view in, bool final, std::deque<KeyEvent>& out) {
    if (in[0] != kEsc) {
        KeyEvent key;
        std::size_t used = decode_plain(in, final, key);
        if (used) out.push_back(key);
        return used;
    }
    if (in.size() == 1) {
        if (!final) return 0;
        out.push_back(KeyEvent::key(KeyCode::Esc));
        return 1;
    }
    char second = in[1];
    if (second == '[') {
        std::size_t i = 2;
        while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x20 && static_cast<unsigned char>(in[i]) <= 0x3F)
            ++i;
        if (i < in.size()) {
            auto f = static_cast<unsigned char>(in[i]);
            out.push_back(f >= 0x40 && f <= 0x7E ? csi_key(in.substr(2, i - 2), static_cast<char>(f))
                                                 : KeyEvent::key(KeyCode::Other));
            return i + 1;
        }
        if (!final) return 0;
        out.push_back(KeyEvent::character('[', {false, false, true}));
        return 2;
    }
    if (second == 'O') {
        if (in.size() > 2) {
            out.push_back(ss3_key(in[2]));
            return 3;
        }
        if (!final) return 0;
        out.push_back(KeyEvent::character('O', {false, false, true}));
        return 2;
    }
    if (second == kEsc) {
        out.push_back(KeyEvent::key(KeyCode::Esc));
        return 1;
    }
    // ESC before a key is that key with Alt.
    KeyEvent key;
    std::size_t used = decode_plain(in.substr(1), final, key);
    if (used == 0) return 0;
    key.modifiers.alt = true;
    out.push_back(key);
    return used + 1;
}

}  // namespace brek::event_loop
