#include "parser/parser.h"

#include "grid/cell.h"

#include <fmt/format.h>

namespace brek::parser {

std::vector<TerminalOp> Parser::process(std::span<const uint8_t> bytes) {
    Handler handler;
    m_machine.advance(handler, bytes.data(), bytes.size());
    return std::move(handler.ops);
}

namespace {

std::string color_text(const grid::Color& c) {
    switch (c.kind) {
        case grid::Color::Kind::Named: return fmt::format("Named({})", c.v0);
        case grid::Color::Kind::Indexed: return fmt::format("Indexed({})", c.v0);
        case grid::Color::Kind::Rgb: return fmt::format("Rgb({},{},{})", c.v0, c.v1, c.v2);
        case grid::Color::Kind::Default: break;
    }
    return "Default";
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string describe(const TerminalOp& operation) {
    return std::visit(
        Overloaded{
            [](const op::Print& o) {
                std::string s;
                grid::append_utf8(s, o.ch);
                return fmt::format("Print(U+{:04X} '{}')", static_cast<uint32_t>(o.ch), s);
            },
            [](const op::Goto& o) { return fmt::format("Goto({},{})", o.row, o.col); },
            [](const op::CursorUp& o) { return fmt::format("CursorUp({})", o.n); },
            [](const op::CursorDown& o) { return fmt::format("CursorDown({})", o.n); },
            [](const op::CursorForward& o) { return fmt::format("CursorForward({})", o.n); },
            [](const op::CursorBack& o) { return fmt::format("CursorBack({})", o.n); },
            [](const op::SaveCursor&) { return std::string("SaveCursor"); },
            [](const op::RestoreCursor&) { return std::string("RestoreCursor"); },
            [](const op::CursorToColumn& o) { return fmt::format("CursorToColumn({})", o.col); },
            [](const op::CursorToRow& o) { return fmt::format("CursorToRow({})", o.row); },
            [](const op::CarriageReturn&) { return std::string("CarriageReturn"); },
            [](const op::LineFeed&) { return std::string("LineFeed"); },
            [](const op::Backspace&) { return std::string("Backspace"); },
            [](const op::Tab&) { return std::string("Tab"); },
            [](const op::EraseInDisplay& o) { return fmt::format("EraseInDisplay({})", o.mode); },
            [](const op::EraseInLine& o) { return fmt::format("EraseInLine({})", o.mode); },
            [](const op::EraseChars& o) { return fmt::format("EraseChars({})", o.n); },
            [](const op::InsertChars& o) { return fmt::format("InsertChars({})", o.n); },
            [](const op::DeleteChars& o) { return fmt::format("DeleteChars({})", o.n); },
            [](const op::InsertLines& o) { return fmt::format("InsertLines({})", o.n); },
            [](const op::DeleteLines& o) { return fmt::format("DeleteLines({})", o.n); },
            [](const op::SetAttribute& o) { return fmt::format("SetAttribute({})", o.attr); },
            [](const op::SetForeground& o) { return fmt::format("SetForeground({})", color_text(o.color)); },
            [](const op::SetBackground& o) { return fmt::format("SetBackground({})", color_text(o.color)); },
            [](const op::ResetAttributes&) { return std::string("ResetAttributes"); },
            [](const op::ScrollUp& o) { return fmt::format("ScrollUp({})", o.n); },
            [](const op::ScrollDown& o) { return fmt::format("ScrollDown({})", o.n); },
            [](const op::SetScrollRegion& o) { return fmt::format("SetScrollRegion({},{})", o.top, o.end); },
            [](const op::SetMode& o) { return fmt::format("SetMode({})", o.mode); },
            [](const op::ResetMode& o) { return fmt::format("ResetMode({})", o.mode); },
            [](const op::EnterAltScreen& o) {
                return std::string(o.save_cursor ? "EnterAltScreen" : "EnterAltScreen(shared cursor)");
            },
            [](const op::LeaveAltScreen& o) {
                return std::string(o.restore_cursor ? "LeaveAltScreen" : "LeaveAltScreen(shared cursor)");
            },
            [](const op::SetTitle& o) { return fmt::format("SetTitle({:?})", o.text); },
            [](const op::Bell&) { return std::string("Bell"); },
            [](const op::Notify& o) { return fmt::format("Notify({:?},{:?},{:?})", o.title, o.body, o.extra); },
            [](const op::ReverseIndex&) { return std::string("ReverseIndex"); },
            [](const op::ClipboardSet& o) { return fmt::format("ClipboardSet({:?},{:?})", o.selector, o.data); },
            [](const op::ClipboardQuery& o) { return fmt::format("ClipboardQuery({:?})", o.selector); },
            [](const op::ColorQuery& o) { return fmt::format("ColorQuery({},{})", o.which, o.bell_terminated); },
            [](const op::SetWorkingDirectory& o) { return fmt::format("SetWorkingDirectory({:?})", o.text); },
            [](const op::PromptStart&) { return std::string("PromptStart"); },
            [](const op::CommandStart&) { return std::string("CommandStart"); },
            [](const op::CommandEnd&) { return std::string("CommandEnd"); },
            [](const op::HyperlinkStart& o) { return fmt::format("HyperlinkStart({:?})", o.target); },
            [](const op::HyperlinkEnd&) { return std::string("HyperlinkEnd"); },
            [](const op::SetCharset& o) { return fmt::format("SetCharset({})", o.charset); },
            [](const op::SetCharsetG1& o) { return fmt::format("SetCharsetG1({})", o.charset); },
            [](const op::ShiftOut&) { return std::string("ShiftOut"); },
            [](const op::ShiftIn&) { return std::string("ShiftIn"); },
            [](const op::RepeatChar& o) { return fmt::format("RepeatChar({})", o.n); },
            [](const op::SetTabStop&) { return std::string("SetTabStop"); },
            [](const op::ClearTabStop& o) { return fmt::format("ClearTabStop({})", o.mode); },
            [](const op::TabForward& o) { return fmt::format("TabForward({})", o.n); },
            [](const op::TabBackward& o) { return fmt::format("TabBackward({})", o.n); },
            [](const op::ScreenAlignment&) { return std::string("ScreenAlignment"); },
            [](const op::FullReset&) { return std::string("FullReset"); },
            [](const op::SoftReset&) { return std::string("SoftReset"); },
            [](const op::DeviceAttributes& o) { return fmt::format("DeviceAttributes({})", o.secondary); },
            [](const op::DeviceStatus& o) { return fmt::format("DeviceStatus({})", o.kind); },
        },
        operation);
}

}  // namespace brek::parser
