#pragma once
// The operations that a child's output decodes into. The parser produces them
// and the terminal applies them; neither side needs the other to be tested.

#include "grid/cell.h"

#include <cstdint>
#include <string>
#include <variant>

namespace brek::parser {

namespace op {

struct Print { char32_t ch; bool operator==(const Print&) const = default; };
struct Goto { uint16_t row; uint16_t col; bool operator==(const Goto&) const = default; };
struct CursorUp { uint16_t n; bool operator==(const CursorUp&) const = default; };
struct CursorDown { uint16_t n; bool operator==(const CursorDown&) const = default; };
struct CursorForward { uint16_t n; bool operator==(const CursorForward&) const = default; };
struct CursorBack { uint16_t n; bool operator==(const CursorBack&) const = default; };
struct SaveCursor { bool operator==(const SaveCursor&) const = default; };
struct RestoreCursor { bool operator==(const RestoreCursor&) const = default; };
struct CursorToColumn { uint16_t col; bool operator==(const CursorToColumn&) const = default; };
struct CursorToRow { uint16_t row; bool operator==(const CursorToRow&) const = default; };
struct CarriageReturn { bool operator==(const CarriageReturn&) const = default; };
struct LineFeed { bool operator==(const LineFeed&) const = default; };
struct Backspace { bool operator==(const Backspace&) const = default; };
struct Tab { bool operator==(const Tab&) const = default; };
struct EraseInDisplay { uint8_t mode; bool operator==(const EraseInDisplay&) const = default; };
struct EraseInLine { uint8_t mode; bool operator==(const EraseInLine&) const = default; };
struct EraseChars { uint16_t n; bool operator==(const EraseChars&) const = default; };
struct InsertChars { uint16_t n; bool operator==(const InsertChars&) const = default; };
struct DeleteChars { uint16_t n; bool operator==(const DeleteChars&) const = default; };
struct InsertLines { uint16_t n; bool operator==(const InsertLines&) const = default; };
struct DeleteLines { uint16_t n; bool operator==(const DeleteLines&) const = default; };
struct SetAttribute { uint8_t attr; bool operator==(const SetAttribute&) const = default; };
struct SetForeground { grid::Color color; bool operator==(const SetForeground&) const = default; };
struct SetBackground { grid::Color color; bool operator==(const SetBackground&) const = default; };
struct ResetAttributes { bool operator==(const ResetAttributes&) const = default; };
struct ScrollUp { uint16_t n; bool operator==(const ScrollUp&) const = default; };
struct ScrollDown { uint16_t n; bool operator==(const ScrollDown&) const = default; };
// `end` is exclusive; 0 means the bottom of the screen.
struct SetScrollRegion { uint16_t top; uint16_t end; bool operator==(const SetScrollRegion&) const = default; };
struct SetMode { uint8_t mode; bool operator==(const SetMode&) const = default; };
struct ResetMode { uint8_t mode; bool operator==(const ResetMode&) const = default; };
// The alternate screen of private mode 1049 saves the cursor on entry and
// restores it on leaving; those of 47 and 1047 share the cursor instead.
struct EnterAltScreen {
    bool save_cursor = true;
    bool operator==(const EnterAltScreen&) const = default;
};
struct LeaveAltScreen {
    bool restore_cursor = true;
    bool operator==(const LeaveAltScreen&) const = default;
};
struct SetTitle { std::string text; bool operator==(const SetTitle&) const = default; };
struct Bell { bool operator==(const Bell&) const = default; };
struct Notify {
    std::string title;
    std::string body;
    std::string extra;
    bool operator==(const Notify&) const = default;
};
struct ReverseIndex { bool operator==(const ReverseIndex&) const = default; };
struct ClipboardSet {
    std::string selector;
    std::string data;
    bool operator==(const ClipboardSet&) const = default;
};
struct ClipboardQuery { std::string selector; bool operator==(const ClipboardQuery&) const = default; };
struct ColorQuery {
    uint8_t which;  // 10, 11 or 12
    bool bell_terminated;
    bool operator==(const ColorQuery&) const = default;
};
struct SetWorkingDirectory { std::string text; bool operator==(const SetWorkingDirectory&) const = default; };
struct PromptStart { bool operator==(const PromptStart&) const = default; };
struct CommandStart { bool operator==(const CommandStart&) const = default; };
struct CommandEnd { bool operator==(const CommandEnd&) const = default; };
struct HyperlinkStart { std::string target; bool operator==(const HyperlinkStart&) const = default; };
struct HyperlinkEnd { bool operator==(const HyperlinkEnd&) const = default; };
// 0 ASCII, 1 DEC special graphics, for G0.
struct SetCharset { uint8_t charset; bool operator==(const SetCharset&) const = default; };
// The same for G1, which SO (shift out) brings in and SI (shift in) puts away.
struct SetCharsetG1 { uint8_t charset; bool operator==(const SetCharsetG1&) const = default; };
struct ShiftOut { bool operator==(const ShiftOut&) const = default; };
struct ShiftIn { bool operator==(const ShiftIn&) const = default; };
// REP: the last printed character n more times.
struct RepeatChar { uint16_t n; bool operator==(const RepeatChar&) const = default; };
// HTS, TBC (0 the stop at the cursor, 3 every stop), CHT and CBT.
struct SetTabStop { bool operator==(const SetTabStop&) const = default; };
struct ClearTabStop { uint8_t mode; bool operator==(const ClearTabStop&) const = default; };
struct TabForward { uint16_t n; bool operator==(const TabForward&) const = default; };
struct TabBackward { uint16_t n; bool operator==(const TabBackward&) const = default; };
// DECALN: the screen filled with E.
struct ScreenAlignment { bool operator==(const ScreenAlignment&) const = default; };
// RIS and DECSTR.
struct FullReset { bool operator==(const FullReset&) const = default; };
struct SoftReset { bool operator==(const SoftReset&) const = default; };
// Queries the terminal answers: primary (DA) or secondary (DA2) device
// attributes, and device status (5) or cursor position (6) reports.
struct DeviceAttributes { bool secondary; bool operator==(const DeviceAttributes&) const = default; };
struct DeviceStatus { uint16_t kind; bool operator==(const DeviceStatus&) const = default; };

}  // namespace op

using TerminalOp =
    std::variant<op::Print, op::Goto, op::CursorUp, op::CursorDown, op::CursorForward, op::CursorBack, op::SaveCursor,
                 op::RestoreCursor, op::CursorToColumn, op::CursorToRow, op::CarriageReturn, op::LineFeed,
                 op::Backspace, op::Tab, op::EraseInDisplay, op::EraseInLine, op::EraseChars, op::InsertChars,
                 op::DeleteChars, op::InsertLines, op::DeleteLines, op::SetAttribute, op::SetForeground,
                 op::SetBackground, op::ResetAttributes, op::ScrollUp, op::ScrollDown, op::SetScrollRegion,
                 op::SetMode, op::ResetMode, op::EnterAltScreen, op::LeaveAltScreen, op::SetTitle, op::Bell,
                 op::Notify, op::ReverseIndex, op::ClipboardSet, op::ClipboardQuery, op::ColorQuery,
                 op::SetWorkingDirectory, op::PromptStart, op::CommandStart, op::CommandEnd, op::HyperlinkStart,
                 op::HyperlinkEnd, op::SetCharset, op::SetCharsetG1, op::ShiftOut, op::ShiftIn, op::RepeatChar,
                 op::SetTabStop, op::ClearTabStop, op::TabForward, op::TabBackward, op::ScreenAlignment,
                 op::FullReset, op::SoftReset, op::DeviceAttributes, op::DeviceStatus>;

// Attribute numbers of SetAttribute.
enum Attribute : uint8_t {
    kBold = 0,
    kDim,
    kItalic,
    kUnderline,
    kInverse,
    kHidden,
    kStrikethrough,
    kNotBold,
    kNotDim,
    kNotItalic,
    kNotUnderline,
    kNotInverse,
    kNotHidden,
    kNotStrikethrough,
    kBlink,
    kNotBlink,
    kOverline,
    kNotOverline,
    kDoubleUnderline,
    kCurlyUnderline,
    kDottedUnderline,
    kDashedUnderline,
};

// Mode numbers of SetMode and ResetMode: bit positions in the terminal's mode set.
enum ModeBit : uint8_t {
    kCursorKeys = 0,
    kAutoWrap = 1,
    kCursorBlinking = 2,
    kCursorVisible = 3,
    kAltScreen = 4,
    kBracketedPaste = 5,
    kMousePress = 6,
    kMouseMotion = 7,
    kMouseSgr = 8,
    kFocusTracking = 9,
    kSynchronizedOutput = 10,
    kInsert = 11,  // ANSI mode 4: printing shifts the rest of the line right
    kOrigin = 12,  // DEC mode 6: addressing relative to the scroll region
};

// A readable one-line form of an operation, for test failures and logs.
std::string describe(const TerminalOp& op);

}  // namespace brek::parser
