#include "event_loop/keys.h"

#include <gtest/gtest.h>

using namespace brek::event_loop;

namespace {

constexpr KeyModifiers kCtrl{false, true, false};
constexpr KeyModifiers kAlt{false, false, true};
constexpr KeyModifiers kCtrlShift{true, true, false};
constexpr KeyModifiers kCtrlAlt{false, true, true};

std::deque<KeyEvent> decode(std::initializer_list<std::string_view> chunks, bool flush = true) {
    KeyDecoder decoder;
    std::deque<KeyEvent> out;
    for (auto c : chunks) decoder.feed(c, out);
    if (flush) decoder.flush(out);
    return out;
}

}  // namespace

TEST(KeyToBytes, Table) {
    struct Case {
        KeyEvent key;
        bool app_cursor;
        std::string bytes;
    } cases[] = {
        {KeyEvent::key(KeyCode::Backspace), false, "\x7f"},
        {KeyEvent::key(KeyCode::Enter), false, "\r"},
        {KeyEvent::key(KeyCode::Up), false, "\x1b[A"},
        {KeyEvent::key(KeyCode::Up), true, "\x1bOA"},
        {KeyEvent::key(KeyCode::Down), true, "\x1bOB"},
        {KeyEvent::key(KeyCode::Right), false, "\x1b[C"},
        {KeyEvent::key(KeyCode::Left), true, "\x1bOD"},
        {KeyEvent::key(KeyCode::Home), true, "\x1b[H"},  // only the arrows follow the mode
        {KeyEvent::key(KeyCode::End), false, "\x1b[F"},
        {KeyEvent::key(KeyCode::PageUp), false, "\x1b[5~"},
        {KeyEvent::key(KeyCode::PageDown), false, "\x1b[6~"},
        {KeyEvent::key(KeyCode::Tab), false, "\t"},
        {KeyEvent::key(KeyCode::BackTab), false, "\x1b[Z"},
        {KeyEvent::key(KeyCode::Delete), false, "\x1b[3~"},
        {KeyEvent::key(KeyCode::Insert), false, "\x1b[2~"},
        {KeyEvent::key(KeyCode::Esc), false, "\x1b"},
        {KeyEvent::fkey(1), false, "\x1bOP"},
        {KeyEvent::fkey(4), false, "\x1bOS"},
        {KeyEvent::fkey(5), false, "\x1b[15~"},
        {KeyEvent::fkey(6), false, "\x1b[17~"},
        {KeyEvent::fkey(11), false, "\x1b[23~"},
        {KeyEvent::fkey(12), false, "\x1b[24~"},
        {KeyEvent::fkey(13), false, ""},
        {KeyEvent::character('c', kCtrl), false, "\x03"},
        {KeyEvent::character('C', kCtrlShift), false, "\x03"},
        {KeyEvent::character('a', kCtrl), false, "\x01"},
        {KeyEvent::character('Z', kCtrl), false, "\x1a"},
        {KeyEvent::character(' ', kCtrl), false, std::string(1, '\0')},
        {KeyEvent::character('\\', kCtrl), false, "\x1c"},
        {KeyEvent::character(']', kCtrl), false, "\x1d"},
        {KeyEvent::character('1', kCtrl), false, ""},
        {KeyEvent::character('x', kAlt), false, "\x1bx"},
        {KeyEvent::character(U'é', kAlt), false, "\x1b\xc3\xa9"},
        {KeyEvent::character('x', kCtrlAlt), false, "\x18"},
        {KeyEvent::character('x'), false, "x"},
        {KeyEvent::character(U'世'), false, "\xe4\xb8\x96"},
        {KeyEvent::character(U'😀'), false, "\xf0\x9f\x98\x80"},
        {KeyEvent::key(KeyCode::Other), false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_to_bytes(c.key, c.app_cursor), c.bytes)
            << "code " << int(c.key.code) << " ch " << uint32_t(c.key.ch) << " f" << int(c.key.function);
    }
}

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
    struct Case {
        std::string bytes;
        KeyEvent key;
    } cases[] = {
        {"a", KeyEvent::character('a')},
        {"\xc3\xa9", KeyEvent::character(U'é')},
        {"\r", KeyEvent::key(KeyCode::Enter)},
        {"\t", KeyEvent::key(KeyCode::Tab)},
        {"\x7f", KeyEvent::key(KeyCode::Backspace)},
        {"\x03", KeyEvent::character('c', kCtrl)},
        {std::string(1, '\0'), KeyEvent::character(' ', kCtrl)},
        {"\x1c", KeyEvent::character('\\', kCtrl)},
        {"\x1b", KeyEvent::key(KeyCode::Esc)},
        {"\x1bx", KeyEvent::character('x', kAlt)},
        {"\x1b\x18", KeyEvent::character('x', kCtrlAlt)},
        {"\x1b[A", KeyEvent::key(KeyCode::Up)},
        {"\x1bOB", KeyEvent::key(KeyCode::Down)},
        {"\x1b[1;5C", KeyEvent::key(KeyCode::Right, kCtrl)},
        {"\x1b[H", KeyEvent::key(KeyCode::Home)},
        {"\x1b[4~", KeyEvent::key(KeyCode::End)},
        {"\x1b[5~", KeyEvent::key(KeyCode::PageUp)},
        {"\x1b[3~", KeyEvent::key(KeyCode::Delete)},
        {"\x1b[Z", KeyEvent::key(KeyCode::BackTab)},
        {"\x1bOP", KeyEvent::fkey(1)},
        {"\x1b[15~", KeyEvent::fkey(5)},
        {"\x1b[24~", KeyEvent::fkey(12)},
        {"\x1b[<0;3;4M", KeyEvent::key(KeyCode::Other)},
        {"\x1b[", KeyEvent::character('[', kAlt)},
    };
    for (const auto& c : cases) {
        auto keys = decode({c.bytes});
        ASSERT_EQ(keys.size(), 1u) << testing::PrintToString(c.bytes);
        EXPECT_EQ(keys[0], c.key) << testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, TypedBytesSurviveTheRoundTrip) {
    // What the user types must reach the shell unchanged.
    for (std::string typed : {std::string("ls -la\r"), std::string("\x03\x04\x1a"), std::string("caf\xc3\xa9 \xe4\xb8\x96\r"),
                              std::string("\x1b[A\x1b[B\x1b[3~\x1bOP\x1b[15~"), std::string("\x1b" "b\x1b" "f")}) {
        std::string again;
        for (const auto& key : decode({typed})) again += key_to_bytes(key, false);
        EXPECT_EQ(again, typed) << testing::PrintToString(typed);
    }
}

TEST(KeyDecoder, SequencesCutAcrossReadsAreJoined) {
    auto keys = decode({"x\x1b[", "1;5", "A\xe4\xb8", "\x96"}, false);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], KeyEvent::character('x'));
    EXPECT_EQ(keys[1], KeyEvent::key(KeyCode::Up, kCtrl));
    EXPECT_EQ(keys[2], KeyEvent::character(U'世'));

    // An ESC left at the end stays pending until the caller decides nothing follows.
    KeyDecoder decoder;
    std::deque<KeyEvent> out;
    decoder.feed("\x1b", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.has_pending());
    decoder.flush(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], KeyEvent::key(KeyCode::Esc));
}
