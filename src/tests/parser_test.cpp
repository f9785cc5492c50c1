#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brek::parser {
namespace {

std::string describe_all(const std::vector<TerminalOp>& ops) {
    std::string out;
    for (const auto& o : ops) {
        if (!out.empty()) out += ' ';
        out += describe(o);
    }
    return out;
}

std::string decode(std::string_view bytes) {
    Parser p;
    return describe_all(p.process(bytes));
}

struct Case {
    const char* name;
    std::string input;
    std::string ops;
};

TEST(Parser, TranslatesSequencesIntoOperations) {
    const std::vector<Case> cases = {
        {"empty input", "", ""},
        {"C0 controls", "\a\b\t\n\v\f\r\x01", "Bell Backspace Tab LineFeed LineFeed LineFeed CarriageReturn"},
        {"DEL is not printed", "\x7f", ""},
        {"CUU default", "\x1b[A", "CursorUp(1)"},
        {"CUU zero means one", "\x1b[0A", "CursorUp(1)"},
        {"CUD CUF CUB", "\x1b[2B\x1b[3C\x1b[4D", "CursorDown(2) CursorForward(3) CursorBack(4)"},
        {"CUP", "\x1b[5;10H", "Goto(4,9)"},
        {"CUP one parameter", "\x1b[7H", "Goto(6,0)"},
        {"CUP zeros", "\x1b[0;0f", "Goto(0,0)"},
        {"CHA and HPA", "\x1b[5G\x1b[`", "CursorToColumn(4) CursorToColumn(0)"},
        {"VPA", "\x1b[3d", "CursorToRow(2)"},
        {"ED", "\x1b[J\x1b[1J\x1b[2J\x1b[3J", "EraseInDisplay(0) EraseInDisplay(1) EraseInDisplay(2) EraseInDisplay(3)"},
        {"ED above 3 dropped", "\x1b[4J", ""},
        {"ED private marker ignored", "\x1b[?2J", "EraseInDisplay(2)"},
        {"EL", "\x1b[K\x1b[2K\x1b[3K", "EraseInLine(0) EraseInLine(2)"},
        {"editing", "\x1b[2@\x1b[3P\x1b[4X\x1b[5L\x1b[M",
         "InsertChars(2) DeleteChars(3) EraseChars(4) InsertLines(5) DeleteLines(1)"},
        {"SU SD", "\x1b[2S\x1b[T", "ScrollUp(2) ScrollDown(1)"},
        {"SU private dropped", "\x1b[?2S", ""},
        {"DECSTBM", "\x1b[2;10r", "SetScrollRegion(1,10)"},
        {"DECSTBM one parameter", "\x1b[5r", "SetScrollRegion(4,0)"},
        {"DECSTBM reset", "\x1b[r", "SetScrollRegion(0,0)"},
        {"save and restore", "\x1b[s\x1b[u\x1b" "7\x1b" "8", "SaveCursor RestoreCursor SaveCursor RestoreCursor"},
        // Keyboard-protocol pushes, pops and queries share the final byte of restore.
        {"keyboard protocol is not restore", "\x1b[?u\x1b[>1u\x1b[<u\x1b[=1;1u", ""},
        {"private save dropped", "\x1b[?s", ""},
        {"private modes", "\x1b[?1;7;12;25;1000;1002;1004;1006;2004;2026h",
         "SetMode(0) SetMode(1) SetMode(2) SetMode(3) SetMode(6) SetMode(7) SetMode(9) SetMode(8) SetMode(5) SetMode(10)"},
        {"alt screen and cursor in one", "\x1b[?1049;25h", "EnterAltScreen SetMode(3)"},
        {"alt screens sharing the cursor", "\x1b[?47h\x1b[?1047l",
         "EnterAltScreen(shared cursor) LeaveAltScreen(shared cursor)"},
        {"origin mode", "\x1b[?6h\x1b[?6l", "SetMode(12) ResetMode(12)"},
        {"reset modes", "\x1b[?1049;25l", "LeaveAltScreen ResetMode(3)"},
        {"insert mode is the one ANSI mode kept", "\x1b[4h\x1b[20l\x1b[4l", "SetMode(11) ResetMode(11)"},
        {"unknown private mode dropped", "\x1b[?9999h", ""},
        {"ESC D E M", "\x1b" "D\x1b" "E\x1bM", "LineFeed CarriageReturn LineFeed ReverseIndex"},
        {"charsets", "\x1b(0\x1b(B\x1b)0\x0e\x0f\x1b)B", "SetCharset(1) SetCharset(0) SetCharsetG1(1) ShiftOut ShiftIn SetCharsetG1(0)"},
        {"queries", "\x1b[c\x1b[0c\x1b[>c\x1b[>0c\x1b[5n\x1b[6n",
         "DeviceAttributes(false) DeviceAttributes(false) DeviceAttributes(true) DeviceAttributes(true) "
         "DeviceStatus(5) DeviceStatus(6)"},
        {"unknown CSI dropped whole", "\x1b[5c\x1b[2 q\x1b[1 @\x1b[?5$p\x1b[=1c\x1b[?6n", ""},
        {"REP", "\x1b[b\x1b[3b", "RepeatChar(1) RepeatChar(3)"},
        {"tab stops", "\x1bH\x1b[g\x1b[3g\x1b[1g\x1b[2I\x1b[Z",
         "SetTabStop ClearTabStop(0) ClearTabStop(3) TabForward(2) TabBackward(1)"},
        {"CNL CPL", "\x1b[2E\x1b[F", "CursorDown(2) CarriageReturn CursorUp(1) CarriageReturn"},
        {"resets and alignment", "\x1b" "c\x1b[!p\x1b#8", "FullReset SoftReset ScreenAlignment"},
        {"DCS consumed", "\x1bP1$qm\x1b\\x", "Print(U+0078 'x')"},
        {"APC consumed", "\x1b_hidden\x07still\x1b\\y", "Print(U+0079 'y')"},
        {"CAN aborts a CSI", "\x1b[5\x18" "A", "Print(U+0041 'A')"},
        {"controls inside CSI execute", "\x1b[2\nA", "LineFeed CursorUp(2)"},
        {"huge parameter saturates", "\x1b[999999999A", "CursorUp(65535)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.ops) << c.name;
}

TEST(Parser, TranslatesSgr) {
    const std::vector<Case> cases = {
        {"empty is reset", "\x1b[m", "ResetAttributes"},
        {"attributes", "\x1b[0;1;2;3;4;7;8;9m",
         "ResetAttributes SetAttribute(0) SetAttribute(1) SetAttribute(2) SetAttribute(3) SetAttribute(4) "
         "SetAttribute(5) SetAttribute(6)"},
        {"resets", "\x1b[22;23;24;27;28;29m",
         "SetAttribute(7) SetAttribute(8) SetAttribute(9) SetAttribute(10) SetAttribute(11) SetAttribute(12) "
         "SetAttribute(13)"},
        {"basic colours", "\x1b[31;42;97;100;39;49m",
         "SetForeground(Named(1)) SetBackground(Named(2)) SetForeground(Named(15)) SetBackground(Named(8)) "
         "SetForeground(Default) SetBackground(Default)"},
        {"256 colours", "\x1b[38;5;196;48;5;300m", "SetForeground(Indexed(196)) SetBackground(Indexed(44))"},
        {"true colour", "\x1b[38;2;1;2;3;48;2;4;5;6m", "SetForeground(Rgb(1,2,3)) SetBackground(Rgb(4,5,6))"},
        {"too few true-colour values", "\x1b[38;2;10;20m", ""},
        {"too few then a code", "\x1b[38;5m", ""},
        {"extended with unknown kind", "\x1b[38;7;1m", "SetAttribute(4) SetAttribute(0)"},
        {"lone 38", "\x1b[38m", ""},
        {"colon colours", "\x1b[38:2::1:2:3;48:2:4:5:6;38:5:208;1m",
         "SetForeground(Rgb(1,2,3)) SetBackground(Rgb(4,5,6)) SetForeground(Indexed(208)) SetAttribute(0)"},
        {"underline styles", "\x1b[4:0;4:1;4:2;4:3;4:4;4:5m",
         "SetAttribute(10) SetAttribute(3) SetAttribute(18) SetAttribute(19) SetAttribute(20) SetAttribute(21)"},
        {"blink, double underline, overline", "\x1b[5;6;21;53;25;55m",
         "SetAttribute(14) SetAttribute(14) SetAttribute(18) SetAttribute(16) SetAttribute(15) SetAttribute(17)"},
        // vim's modifyOtherKeys request, not dim and underline.
        {"other markers are not SGR", "\x1b[>4;2m\x1b[=1m", ""},
        {"private SGR dropped", "\x1b[?4m", ""},
        {"unknown codes ignored", "\x1b[58:5:1;59;73m", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.ops) << c.name;
}

TEST(Parser, TranslatesOsc) {
    const std::vector<Case> cases = {
        {"title with BEL", "\x1b]0;hello\x07", "SetTitle(\"hello\")"},
        {"title with ST", "\x1b]2;héllo\x1b\\", "SetTitle(\"héllo\")"},
        {"title stops at semicolon", "\x1b]2;a;b\x07", "SetTitle(\"a\")"},
        {"title without text", "\x1b]0\x07", ""},
        {"title with invalid UTF-8 dropped", "\x1b]0;a\xff\x07", ""},
        {"working folder", "\x1b]7;file://host/tmp\x07", "SetWorkingDirectory(\"file://host/tmp\")"},
        {"hyperlink end", "\x1b]8;;\x07", "HyperlinkEnd"},
        {"hyperlink end, two parameters", "\x1b]8;\x07", "HyperlinkEnd"},
        {"hyperlink with options", "\x1b]8;id=x;http://a/\x07", "HyperlinkStart(\"http://a/\")"},
        {"hyperlink target keeps semicolons", "\x1b]8;;http://a/b;c\x07", "HyperlinkStart(\"http://a/b;c\")"},
        {"colour query ST", "\x1b]11;?\x1b\\", "ColorQuery(11,false)"},
        {"colour query BEL", "\x1b]10;?\x07\x1b]12;?\x07", "ColorQuery(10,true) ColorQuery(12,true)"},
        {"colour set ignored", "\x1b]11;#000000\x07", ""},
        {"clipboard", "\x1b]52;c;aGk=\x07\x1b]52;c;?\x07", "ClipboardSet(\"c\",\"aGk=\") ClipboardQuery(\"c\")"},
        {"shell marks", "\x1b]133;A\x07\x1b]133;C\x07\x1b]133;D;0\x07\x1b]133;B\x07",
         "PromptStart CommandStart CommandEnd"},
        {"notify", "\x1b]777;notify;T;a;b\x07", "Notify(\"T\",\"a\",\"b\")"},
        {"notify extra joined", "\x1b]777;notify;T;a;b;c\x07", "Notify(\"T\",\"a\",\"b;c\")"},
        {"notify without extra", "\x1b]777;notify;T;a\x07", "Notify(\"T\",\"a\",\"\")"},
        {"notify empty body", "\x1b]777;notify;T;\x07", ""},
        {"notify lossy", "\x1b]777;notify;T\xff;a\x07", "Notify(\"T\xef\xbf\xbd\",\"a\",\"\")"},
        {"unknown OSC", "\x1b]1337;x\x07", ""},
        {"CAN abandons OSC", "\x1b]0;t\x18" "a", "Print(U+0061 'a')"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.ops) << c.name;
}

TEST(Parser, DecodesUtf8AndReplacesMalformedBytes) {
    const std::vector<Case> cases = {
        {"two-byte", "é", "Print(U+00E9 'é')"},
        {"four-byte", "\xf0\x9f\x98\x80", "Print(U+1F600 '😀')"},
        {"stray continuation", "\x80" "a", "Print(U+FFFD '\xef\xbf\xbd') Print(U+0061 'a')"},
        {"cut short by ASCII", "\xe4\xb8" "a", "Print(U+FFFD '\xef\xbf\xbd') Print(U+0061 'a')"},
        {"cut short by ESC", "\xe4\x1b[A", "Print(U+FFFD '\xef\xbf\xbd') CursorUp(1)"},
        {"overlong", "\xc0\xaf", "Print(U+FFFD '\xef\xbf\xbd') Print(U+FFFD '\xef\xbf\xbd')"},
        {"surrogate", "\xed\xa0\x80", "Print(U+FFFD '\xef\xbf\xbd') Print(U+FFFD '\xef\xbf\xbd') Print(U+FFFD '\xef\xbf\xbd')"},
        {"C1 control not printed", "\xc2\x9b" "A", "Print(U+0041 'A')"},
        {"cut-off lead byte at the end", "\xf0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.ops) << c.name;
}

TEST(Parser, CompletesSequencesSplitAcrossCalls) {
    Parser p;
    EXPECT_TRUE(p.process("\x1b[1").empty());
    EXPECT_TRUE(p.process("0;2").empty());
    EXPECT_EQ(describe_all(p.process("0H")), "Goto(9,19)");
    EXPECT_TRUE(p.process("\xf0\x9f").empty());
    EXPECT_EQ(describe_all(p.process("\x98\x80")), "Print(U+1F600 '😀')");
    // One byte at a time, and a character broken off in the middle of a chunk pair.
    for (char b : std::string("\xe4\xb8\xad")) EXPECT_EQ(describe_all(p.process(std::string(1, b))).empty(), b != '\xad');
    EXPECT_TRUE(p.process("\xe0\xa0").empty());
    EXPECT_EQ(describe_all(p.process("A")), "Print(U+FFFD '\xef\xbf\xbd') Print(U+0041 'A')");
    EXPECT_EQ(describe_all(p.process("\xe0\x80")), "Print(U+FFFD '\xef\xbf\xbd') Print(U+FFFD '\xef\xbf\xbd')");
    EXPECT_TRUE(p.process("\x1b]0;ti").empty());
    // ESC ends the string (as the start of ST), so the title is complete with it.
    EXPECT_EQ(describe_all(p.process("tle\x1b")), "SetTitle(\"title\")");
    EXPECT_EQ(describe_all(p.process("\\")), "");
    Parser q;
    EXPECT_EQ(describe_all(q.process("\x1b]0;ti")), "");
    EXPECT_EQ(describe_all(q.process("tle\x1b\\")), "SetTitle(\"title\")");
}

TEST(Parser, BoundsHugeSequences) {
    Parser p;
    // A megabyte of OSC: dropped whole, and the parser is back in step afterwards.
    std::string osc = "\x1b]0;" + std::string(1 << 20, 'x') + "\x07" + "ok";
    EXPECT_EQ(describe_all(p.process(osc)), "Print(U+006F 'o') Print(U+006B 'k')");

    // Ten thousand parameters: the first ones are kept, the rest discarded.
    std::string csi = "\x1b[";
    for (int i = 0; i < 10000; ++i) csi += "1;";
    csi += "m";
    const auto ops = p.process(csi);
    ASSERT_EQ(ops.size(), CsiParams::kMaxParams);
    for (const auto& o : ops) EXPECT_EQ(describe(o), "SetAttribute(0)");
    EXPECT_EQ(p.process("z").size(), 1u);

    // Endless intermediates and a never-ending DCS cost nothing and resynchronise on ESC.
    EXPECT_EQ(describe_all(p.process("\x1b" + std::string(100000, ' ') + "0A")), "Print(U+0041 'A')");
    EXPECT_EQ(describe_all(p.process("\x1bP" + std::string(100000, 'q') + "\x1b\\B")), "Print(U+0042 'B')");
}

}  // namespace
}  // namespace brek::parser
