#pragma once
// Translation of tokenised sequences into terminal operations. The translation
// is written once, as a CRTP base, and used twice: `Handler` collects the
// operations into a list, and the terminal applies each one as it is decoded
// so that printing a screenful of text builds no list at all. A derived class
// supplies `emit(op)` for each operation and may replace `print_ascii` with a
// bulk path.

#include "base/text.h"
#include "parser/ops.h"
#include "parser/state_machine.h"

#include <array>
#include <optional>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brek::parser {

using text::is_valid_utf8;
using text::utf8_lossy;

template <class Derived>
class Translator {
public:
    void print(char32_t ch) { out().emit(op::Print{ch}); }
    void print_ascii(const char* text, size_t len) {
        for (size_t i = 0; i < len; ++i) out().emit(op::Print{static_cast<unsigned char>(text[i])});
    }
    void execute(uint8_t byte);
    void csi_dispatch(const CsiParams& params, std::string_view intermediates, bool ignore, uint8_t final);
    void esc_dispatch(std::string_view intermediates, bool ignore, uint8_t final);
    void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);
    void parse_sgr(const CsiParams& params);

private:
    Derived& out() { return static_cast<Derived&>(*this); }
    void private_mode(uint16_t param, bool set);
};

// The parser's callback object for `Parser::process`: it holds only the list
// of operations produced during one call.
class Handler : public Translator<Handler> {
public:
    void push(TerminalOp op) { ops.push_back(std::move(op)); }
    template <class T>
    void emit(T&& op) {
        ops.emplace_back(std::forward<T>(op));
    }

    std::vector<TerminalOp> ops;
};

// ---------------------------------------------------------------- implementation

template <class D>
void Translator<D>::execute(uint8_t byte) {
    switch (byte) {
        case 0x07: out().emit(op::Bell{}); break;
        case 0x08: out().emit(op::Backspace{}); break;
        case 0x09: out().emit(op::Tab{}); break;
        case 0x0a:
        case 0x0b:
        case 0x0c: out().emit(op::LineFeed{}); break;
        case 0x0d: out().emit(op::CarriageReturn{}); break;
        case 0x0e: out().emit(op::ShiftOut{}); break;
        case 0x0f: out().emit(op::ShiftIn{}); break;
        default: break;
    }
}

template <class D>
void Translator<D>::private_mode(uint16_t param, bool set) {
    int mode = -1;
    switch (param) {
        case 1: mode = kCursorKeys; break;
        case 7: mode = kAutoWrap; break;
        case 12: mode = kCursorBlinking; break;
        case 25: mode = kCursorVisible; break;
        case 1000: mode = kMousePress; break;
        case 1002: mode = kMouseMotion; break;
        case 1004: mode = kFocusTracking; break;
        case 1006: mode = kMouseSgr; break;
        case 2004: mode = kBracketedPaste; break;
        case 2026: mode = kSynchronizedOutput; break;
        case 6: mode = kOrigin; break;
        case 1049:
            if (set) out().emit(op::EnterAltScreen{true});
            else out().emit(op::LeaveAltScreen{true});
            return;
        case 47:
        case 1047:
            if (set) out().emit(op::EnterAltScreen{false});
            else out().emit(op::LeaveAltScreen{false});
            return;
        default: return;
    }
    if (set) out().emit(op::SetMode{static_cast<uint8_t>(mode)});
    else out().emit(op::ResetMode{static_cast<uint8_t>(mode)});
}

template <class D>
void Translator<D>::csi_dispatch(const CsiParams& params, std::string_view intermediates, bool, uint8_t final) {
    // A leading "<", "=", ">" or "?" marks a sequence as belonging to another
    // family than the plain one with the same final byte; anything collected
    // after it is an intermediate proper.
    char marker = 0;
    if (!intermediates.empty() && intermediates[0] >= '<' && intermediates[0] <= '?') {
        marker = intermediates[0];
        intermediates.remove_prefix(1);
    }
    const uint16_t first = params[0];
    const uint16_t n = first == 0 ? 1 : first;
    if (!intermediates.empty()) {
        // DECSTR is the one sequence with an intermediate we act on; every
        // other (cursor style, mode queries, ...) is dropped whole.
        if (marker == 0 && intermediates == "!" && final == 'p') out().emit(op::SoftReset{});
        return;
    }
    if (marker == '>') {
        if (final == 'c' && first == 0) out().emit(op::DeviceAttributes{true});
        return;
    }
    if (marker == '<' || marker == '=') return;
    const bool is_private = marker == '?';
    switch (final) {
        case '@':
            if (!is_private) out().emit(op::InsertChars{n});
            break;
        case 'A': out().emit(op::CursorUp{n}); break;
        case 'B': out().emit(op::CursorDown{n}); break;
        case 'C': out().emit(op::CursorForward{n}); break;
        case 'D': out().emit(op::CursorBack{n}); break;
        case 'E':
            out().emit(op::CursorDown{n});
            out().emit(op::CarriageReturn{});
            break;
        case 'F':
            out().emit(op::CursorUp{n});
            out().emit(op::CarriageReturn{});
            break;
        case 'G':
        case '`': out().emit(op::CursorToColumn{static_cast<uint16_t>(n - 1)}); break;
        case 'H':
        case 'f': {
            const uint16_t row = first == 0 ? 1 : first;
            const uint16_t col = params[1] == 0 ? 1 : params[1];
            out().emit(op::Goto{static_cast<uint16_t>(row - 1), static_cast<uint16_t>(col - 1)});
            break;
        }
        case 'I':
            if (!is_private) out().emit(op::TabForward{n});
            break;
        case 'J':
            if (first <= 3) out().emit(op::EraseInDisplay{static_cast<uint8_t>(first)});
            break;
        case 'K':
            if (first <= 2) out().emit(op::EraseInLine{static_cast<uint8_t>(first)});
            break;
        case 'L': out().emit(op::InsertLines{n}); break;
        case 'M': out().emit(op::DeleteLines{n}); break;
        case 'P': out().emit(op::DeleteChars{n}); break;
        case 'S':
            if (!is_private) out().emit(op::ScrollUp{n});
            break;
        case 'T':
            if (!is_private) out().emit(op::ScrollDown{n});
            break;
        case 'X': out().emit(op::EraseChars{n}); break;
        case 'Z':
            if (!is_private) out().emit(op::TabBackward{n});
            break;
        case 'b':
            if (!is_private) out().emit(op::RepeatChar{n});
            break;
        case 'c':
            if (!is_private && first == 0) out().emit(op::DeviceAttributes{false});
            break;
        case 'd': out().emit(op::CursorToRow{static_cast<uint16_t>(n - 1)}); break;
        case 'g':
            if (!is_private && (first == 0 || first == 3)) out().emit(op::ClearTabStop{static_cast<uint8_t>(first)});
            break;
        case 'h':
        case 'l':
            if (is_private) {
                for (uint16_t p : params.span()) private_mode(p, final == 'h');
            } else {
                for (uint16_t p : params.span()) {
                    if (p != 4) continue;  // insert mode is the one ANSI mode we keep
                    if (final == 'h') out().emit(op::SetMode{kInsert});
                    else out().emit(op::ResetMode{kInsert});
                }
            }
            break;
        case 'm':
            if (!is_private) parse_sgr(params);
            break;
        case 'n':
            if (!is_private && (first == 5 || first == 6)) out().emit(op::DeviceStatus{first});
            break;
        case 'r':
            if (!is_private) {
                const uint16_t top = first == 0 ? 1 : first;
                const uint16_t end = params.size() >= 2 ? params[1] : 0;
                out().emit(op::SetScrollRegion{static_cast<uint16_t>(top - 1), end});
            }
            break;
        case 's':
            if (!is_private) out().emit(op::SaveCursor{});
            break;
        case 'u':
            // "CSI ? u" asks for keyboard flags we do not have; only the plain form restores.
            if (!is_private) out().emit(op::RestoreCursor{});
            break;
        default: break;
    }
}

template <class D>
void Translator<D>::esc_dispatch(std::string_view intermediates, bool, uint8_t final) {
    if (intermediates.empty()) {
        switch (final) {
            case '7': out().emit(op::SaveCursor{}); break;
            case '8': out().emit(op::RestoreCursor{}); break;
            case 'D': out().emit(op::LineFeed{}); break;
            case 'E':
                out().emit(op::CarriageReturn{});
                out().emit(op::LineFeed{});
                break;
            case 'H': out().emit(op::SetTabStop{}); break;
            case 'M': out().emit(op::ReverseIndex{}); break;
            case 'c': out().emit(op::FullReset{}); break;
            default: break;
        }
    } else if (intermediates == "(" || intermediates == ")") {
        // Any set other than DEC special graphics shows as ASCII.
        const uint8_t set = final == '0' ? 1 : 0;
        if (final != '0' && final != 'B' && final != 'A' && final != 'U') return;
        if (intermediates == "(") out().emit(op::SetCharset{set});
        else out().emit(op::SetCharsetG1{set});
    } else if (intermediates == "#" && final == '8') {
        out().emit(op::ScreenAlignment{});
    }
}

namespace detail {
// The OSC number, or -1 when the first parameter is not a plain decimal.
inline int osc_number(std::string_view s) {
    if (s.empty() || s.size() > 5) return -1;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

inline std::string join_params(std::span<const std::string_view> params, size_t from) {
    std::string out;
    for (size_t i = from; i < params.size(); ++i) {
        if (i > from) out.push_back(';');
        out.append(params[i]);
    }
    return out;
}
}  // namespace detail

template <class D>
void Translator<D>::osc_dispatch(std::span<const std::string_view> params, bool bell_terminated) {
    if (params.empty()) return;
    const int number = detail::osc_number(params[0]);
    const size_t count = params.size();
    switch (number) {
        case 0:
        case 2:
            if (count >= 2 && is_valid_utf8(params[1])) out().emit(op::SetTitle{std::string(params[1])});
            break;
        case 7:
            if (count >= 2 && is_valid_utf8(params[1])) out().emit(op::SetWorkingDirectory{std::string(params[1])});
            break;
        case 8:
            if (count == 2) {
                out().emit(op::HyperlinkEnd{});
            } else if (count >= 3) {
                // A link target may itself hold ";": it is everything after the options.
                std::string target = detail::join_params(params, 2);
                if (!is_valid_utf8(target)) break;
                if (target.empty()) out().emit(op::HyperlinkEnd{});
                else out().emit(op::HyperlinkStart{std::move(target)});
            }
            break;
        case 10:
        case 11:
        case 12:
            if (count >= 2 && params[1] == "?")
                out().emit(op::ColorQuery{static_cast<uint8_t>(number), bell_terminated});
            break;
        case 52:
            if (count >= 3 && is_valid_utf8(params[1]) && is_valid_utf8(params[2])) {
                if (params[2] == "?") out().emit(op::ClipboardQuery{std::string(params[1])});
                else out().emit(op::ClipboardSet{std::string(params[1]), std::string(params[2])});
            }
            break;
        case 133:
            if (count >= 2 && params[1].size() == 1) {
                switch (params[1][0]) {
                    case 'A': out().emit(op::PromptStart{}); break;
                    case 'C': out().emit(op::CommandStart{}); break;
                    case 'D': out().emit(op::CommandEnd{}); break;
                    default: break;
                }
            }
            break;
        case 777:
            if (count >= 4 && params[1] == "notify" && !params[3].empty()) {
                out().emit(op::Notify{utf8_lossy(params[2]), utf8_lossy(params[3]),
                                      utf8_lossy(detail::join_params(params, 4))});
            }
            break;
        default: break;
    }
}

template <class D>
void Translator<D>::parse_sgr(const CsiParams& params) {
    using grid::Color;
    const std::span<const uint16_t> v = params.span();
    if (v.empty()) {
        out().emit(op::ResetAttributes{});
        return;
    }
    auto attr = [this](Attribute a) { out().emit(op::SetAttribute{a}); };
    std::array<uint16_t, CsiParams::kMaxSubParams> sub{};
    for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t code = v[i];
        // Colon forms carry their arguments as sub-parameters of the one code.
        const size_t subs = params.sub_count == 0 ? 0 : params.sub_params(i, sub);
        if (subs > 0) {
            switch (code) {
                case 4:
                    switch (sub[0]) {
                        case 0: attr(kNotUnderline); break;
                        case 1: attr(kUnderline); break;
                        case 2: attr(kDoubleUnderline); break;
                        case 3: attr(kCurlyUnderline); break;
                        case 4: attr(kDottedUnderline); break;
                        case 5: attr(kDashedUnderline); break;
                        default: break;
                    }
                    break;
                case 38:
                case 48: {
                    // 38:5:n, and 38:2:cs:r:g:b with the colour space (often empty) or 38:2:r:g:b without.
                    std::optional<Color> color;
                    if (sub[0] == 5 && subs >= 2) color = Color::indexed(static_cast<uint8_t>(sub[1] & 0xff));
                    else if (sub[0] == 2 && subs >= 4) {
                        const size_t at = subs >= 5 ? 2 : 1;
                        color = Color::rgb(static_cast<uint8_t>(sub[at] & 0xff), static_cast<uint8_t>(sub[at + 1] & 0xff),
                                           static_cast<uint8_t>(sub[at + 2] & 0xff));
                    }
                    if (color && code == 38) out().emit(op::SetForeground{*color});
                    else if (color) out().emit(op::SetBackground{*color});
                    break;
                }
                default: break;  // underline colour (58:...) and other forms we do not draw
            }
            continue;
        }
        switch (code) {
            case 0: out().emit(op::ResetAttributes{}); break;
            case 1: attr(kBold); break;
            case 2: attr(kDim); break;
            case 3: attr(kItalic); break;
            case 4: attr(kUnderline); break;
            case 5:
            case 6: attr(kBlink); break;
            case 7: attr(kInverse); break;
            case 8: attr(kHidden); break;
            case 9: attr(kStrikethrough); break;
            case 21: attr(kDoubleUnderline); break;
            case 22:
                attr(kNotBold);
                attr(kNotDim);
                break;
            case 23: attr(kNotItalic); break;
            case 24: attr(kNotUnderline); break;
            case 25: attr(kNotBlink); break;
            case 27: attr(kNotInverse); break;
            case 28: attr(kNotHidden); break;
            case 29: attr(kNotStrikethrough); break;
            case 39: out().emit(op::SetForeground{Color::default_color()}); break;
            case 49: out().emit(op::SetBackground{Color::default_color()}); break;
            case 53: attr(kOverline); break;
            case 55: attr(kNotOverline); break;
            case 38:
            case 48: {
                if (i + 1 >= v.size()) break;
                Color color;
                if (v[i + 1] == 5) {
                    if (i + 2 >= v.size()) {
                        ++i;  // skip the 5 as well; what follows reads as codes
                        break;
                    }
                    color = Color::indexed(static_cast<uint8_t>(v[i + 2] & 0xff));
                    i += 2;
                } else if (v[i + 1] == 2) {
                    if (i + 4 >= v.size()) {
                        ++i;
                        break;
                    }
                    color = Color::rgb(static_cast<uint8_t>(v[i + 2] & 0xff), static_cast<uint8_t>(v[i + 3] & 0xff),
                                       static_cast<uint8_t>(v[i + 4] & 0xff));
                    i += 4;
                } else {
                    break;
                }
                if (code == 38) out().emit(op::SetForeground{color});
                else out().emit(op::SetBackground{color});
                break;
            }
            default:
                if (code >= 30 && code <= 37) out().emit(op::SetForeground{Color::named(code - 30)});
                else if (code >= 40 && code <= 47) out().emit(op::SetBackground{Color::named(code - 40)});
                else if (code >= 90 && code <= 97) out().emit(op::SetForeground{Color::named(code - 82)});
                else if (code >= 100 && code <= 107) out().emit(op::SetBackground{Color::named(code - 92)});
                break;
        }
    }
}

}  // namespace brek::parser
