#pragma once
// A table-driven VT500-style escape-sequence state machine (after Paul
// Williams' DEC parser diagram) for a UTF-8 terminal. It tokenises bytes into
// printable characters, C0 controls and complete ESC, CSI and OSC sequences
// and hands each to a performer. Nothing on its path allocates except the OSC
// buffer, which grows once to its bound and is then reused; every buffer is
// bounded, so hostile input (a megabyte of OSC, thousands of parameters)
// costs time linear in its length and no memory beyond the bounds below.
//
// The performer provides:
//   void print(char32_t);                       // one printable character
//   void print_ascii(const char*, size_t);      // a run of bytes 0x20..0x7e
//   void execute(uint8_t);                      // a C0 control
//   void csi_dispatch(const CsiParams&, std::string_view intermediates, bool ignore, uint8_t final);
//   void esc_dispatch(std::string_view intermediates, bool ignore, uint8_t final);
//   void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);

#include "base/text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brek::parser {

// CSI parameters: the first value of each, saturated at 65535, at most
// kMaxParams of them. Values after a ":" (sub-parameters, as in the colour
// form 38:2::r:g:b) are kept apart, each with the parameter it belongs to, so
// sequences that take none read exactly as before.
struct CsiParams {
    static constexpr size_t kMaxParams = 32;
    static constexpr size_t kMaxSubParams = 16;
    std::array<uint16_t, kMaxParams> values{};
    size_t count = 0;
    std::array<uint16_t, kMaxSubParams> sub_values{};
    std::array<uint8_t, kMaxSubParams> sub_owner{};
    size_t sub_count = 0;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    uint16_t operator[](size_t i) const { return i < count ? values[i] : 0; }
    std::span<const uint16_t> span() const { return {values.data(), count}; }
    // The sub-parameters of parameter i, in order.
    size_t sub_params(size_t i, std::array<uint16_t, kMaxSubParams>& out) const {
        size_t n = 0;
        for (size_t k = 0; k < sub_count; ++k)
            if (sub_owner[k] == i) out[n++] = sub_values[k];
        return n;
    }
};

class StateMachine {
public:
    static constexpr size_t kMaxIntermediates = 2;
    static constexpr size_t kMaxOscBytes = 64 * 1024;
    static constexpr size_t kMaxOscParams = 16;

    enum class State : uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };

    State state() const { return m_state; }
    // True between the bytes of one UTF-8 character.
    bool in_utf8() const { return m_utf8_len != 0; }

    template <class P>
    void advance(P& performer, const uint8_t* data, size_t len);

private:
    enum class Action : uint8_t {
        None,
        Print,
        Execute,
        Collect,
        Param,
        EscDispatch,
        CsiDispatch,
        OscPut,
        OscEndBell,
        Ignore,
        Utf8,
    };
    struct Transition {
        Action action;
        State next;  // same state when it does not change
    };
    using Table = std::array<std::array<Transition, 256>, 14>;
    static constexpr Table build_table();
    static const Table kTable;

    template <class P>
    void perform(P& p, Action action, uint8_t byte);
    template <class P>
    void enter(P& p, State next);
    template <class P>
    void leave_osc(P& p, bool bell);
    template <class P>
    void utf8_byte(P& p, uint8_t byte);
    template <class P>
    void emit_char(P& p, char32_t ch);

    void clear() {
        m_intermediates_len = 0;
        m_ignore = false;
        m_params.count = 0;
        m_params.sub_count = 0;
        m_param_value = 0;
        m_param_seen = false;
        m_in_subparam = false;
    }
    void push_sub() {
        if (m_params.sub_count < CsiParams::kMaxSubParams && m_params.count < CsiParams::kMaxParams) {
            m_params.sub_values[m_params.sub_count] = static_cast<uint16_t>(m_param_value);
            m_params.sub_owner[m_params.sub_count++] = static_cast<uint8_t>(m_params.count);
        }
    }
    void colon() {
        if (m_in_subparam) push_sub();
        else m_main_value = m_param_value;
        m_in_subparam = true;
        m_param_value = 0;
    }
    void finish_param() {
        uint32_t value = m_param_value;
        if (m_in_subparam) {
            push_sub();
            value = m_main_value;
        }
        if (m_params.count < CsiParams::kMaxParams) m_params.values[m_params.count++] = static_cast<uint16_t>(value);
        else m_ignore = true;
        m_param_value = 0;
        m_in_subparam = false;
    }

    State m_state = State::Ground;
    // The first bytes of a UTF-8 character cut off by the end of a chunk,
    // waiting for the rest. Kept apart from m_state: the compiler would
    // otherwise test both with one 16-bit load right after a byte store to
    // m_state, a store-forwarding stall on every byte.
    std::array<uint8_t, 4> m_utf8_buf{};
    uint8_t m_utf8_len = 0;

    std::array<char, kMaxIntermediates> m_intermediates{};
    size_t m_intermediates_len = 0;
    bool m_ignore = false;
    CsiParams m_params;
    uint32_t m_param_value = 0;
    uint32_t m_main_value = 0;  // a parameter's own value while its sub-parameters are read
    bool m_param_seen = false;
    bool m_in_subparam = false;

    std::string m_osc;
    bool m_osc_overflow = false;
};

// ---------------------------------------------------------------- table

constexpr StateMachine::Table StateMachine::build_table() {
    Table t{};
    auto set = [&t](State s, int from, int to, Action a, State next) {
        for (int b = from; b <= to; ++b) t[static_cast<size_t>(s)][static_cast<size_t>(b)] = {a, next};
    };
    auto c0 = [&](State s, Action a) {
        set(s, 0x00, 0x17, a, s);
        set(s, 0x19, 0x19, a, s);
        set(s, 0x1c, 0x1f, a, s);
    };
    for (int si = 0; si < 14; ++si) {
        const State s = static_cast<State>(si);
        // Bytes of the upper half belong to UTF-8 text in the ground state and
        // to the payload of strings; inside sequences they mean nothing.
        set(s, 0x80, 0xff, Action::Ignore, s);
    }

    set(State::Ground, 0x20, 0x7e, Action::Print, State::Ground);
    set(State::Ground, 0x7f, 0x7f, Action::Ignore, State::Ground);
    set(State::Ground, 0x80, 0xff, Action::Utf8, State::Ground);
    c0(State::Ground, Action::Execute);

    c0(State::Escape, Action::Execute);
    set(State::Escape, 0x20, 0x2f, Action::Collect, State::EscapeIntermediate);
    set(State::Escape, 0x30, 0x7e, Action::EscDispatch, State::Ground);
    set(State::Escape, 'P', 'P', Action::None, State::DcsEntry);
    set(State::Escape, 'X', 'X', Action::None, State::SosPmApcString);
    set(State::Escape, '^', '_', Action::None, State::SosPmApcString);
    set(State::Escape, '[', '[', Action::None, State::CsiEntry);
    set(State::Escape, ']', ']', Action::None, State::OscString);
    set(State::Escape, 0x7f, 0x7f, Action::Ignore, State::Escape);

    c0(State::EscapeIntermediate, Action::Execute);
    set(State::EscapeIntermediate, 0x20, 0x2f, Action::Collect, State::EscapeIntermediate);
    set(State::EscapeIntermediate, 0x30, 0x7e, Action::EscDispatch, State::Ground);
    set(State::EscapeIntermediate, 0x7f, 0x7f, Action::Ignore, State::EscapeIntermediate);

    c0(State::CsiEntry, Action::Execute);
    set(State::CsiEntry, 0x20, 0x2f, Action::Collect, State::CsiIntermediate);
    set(State::CsiEntry, 0x30, 0x3b, Action::Param, State::CsiParam);
    set(State::CsiEntry, 0x3c, 0x3f, Action::Collect, State::CsiParam);
    set(State::CsiEntry, 0x40, 0x7e, Action::CsiDispatch, State::Ground);
    set(State::CsiEntry, 0x7f, 0x7f, Action::Ignore, State::CsiEntry);

    c0(State::CsiParam, Action::Execute);
    set(State::CsiParam, 0x20, 0x2f, Action::Collect, State::CsiIntermediate);
    set(State::CsiParam, 0x30, 0x3b, Action::Param, State::CsiParam);
    set(State::CsiParam, 0x3c, 0x3f, Action::None, State::CsiIgnore);
    set(State::CsiParam, 0x40, 0x7e, Action::CsiDispatch, State::Ground);
    set(State::CsiParam, 0x7f, 0x7f, Action::Ignore, State::CsiParam);

    c0(State::CsiIntermediate, Action::Execute);
    set(State::CsiIntermediate, 0x20, 0x2f, Action::Collect, State::CsiIntermediate);
    set(State::CsiIntermediate, 0x30, 0x3f, Action::None, State::CsiIgnore);
    set(State::CsiIntermediate, 0x40, 0x7e, Action::CsiDispatch, State::Ground);
    set(State::CsiIntermediate, 0x7f, 0x7f, Action::Ignore, State::CsiIntermediate);

    c0(State::CsiIgnore, Action::Execute);
    set(State::CsiIgnore, 0x20, 0x3f, Action::Ignore, State::CsiIgnore);
    set(State::CsiIgnore, 0x40, 0x7e, Action::None, State::Ground);
    set(State::CsiIgnore, 0x7f, 0x7f, Action::Ignore, State::CsiIgnore);

    // Device control strings are recognised only to be consumed whole.
    c0(State::DcsEntry, Action::Ignore);
    set(State::DcsEntry, 0x20, 0x2f, Action::None, State::DcsIntermediate);
    set(State::DcsEntry, 0x30, 0x3b, Action::None, State::DcsParam);
    set(State::DcsEntry, 0x3c, 0x3f, Action::None, State::DcsParam);
    set(State::DcsEntry, 0x40, 0x7e, Action::None, State::DcsPassthrough);
    set(State::DcsEntry, 0x7f, 0x7f, Action::Ignore, State::DcsEntry);

    c0(State::DcsParam, Action::Ignore);
    set(State::DcsParam, 0x20, 0x2f, Action::None, State::DcsIntermediate);
    set(State::DcsParam, 0x30, 0x3b, Action::Ignore, State::DcsParam);
    set(State::DcsParam, 0x3c, 0x3f, Action::None, State::DcsIgnore);
    set(State::DcsParam, 0x40, 0x7e, Action::None, State::DcsPassthrough);
    set(State::DcsParam, 0x7f, 0x7f, Action::Ignore, State::DcsParam);

    c0(State::DcsIntermediate, Action::Ignore);
    set(State::DcsIntermediate, 0x20, 0x2f, Action::Ignore, State::DcsIntermediate);
    set(State::DcsIntermediate, 0x30, 0x3f, Action::None, State::DcsIgnore);
    set(State::DcsIntermediate, 0x40, 0x7e, Action::None, State::DcsPassthrough);
    set(State::DcsIntermediate, 0x7f, 0x7f, Action::Ignore, State::DcsIntermediate);

    c0(State::DcsPassthrough, Action::Ignore);
    set(State::DcsPassthrough, 0x20, 0x7f, Action::Ignore, State::DcsPassthrough);
    c0(State::DcsIgnore, Action::Ignore);
    set(State::DcsIgnore, 0x20, 0x7f, Action::Ignore, State::DcsIgnore);

    c0(State::OscString, Action::Ignore);
    set(State::OscString, 0x07, 0x07, Action::OscEndBell, State::Ground);
    set(State::OscString, 0x20, 0xff, Action::OscPut, State::OscString);

    c0(State::SosPmApcString, Action::Ignore);
    set(State::SosPmApcString, 0x20, 0x7f, Action::Ignore, State::SosPmApcString);

    // From anywhere: CAN and SUB abandon a sequence, ESC starts a new one.
    for (int si = 0; si < 14; ++si) {
        const State s = static_cast<State>(si);
        set(s, 0x18, 0x18, Action::Execute, State::Ground);
        set(s, 0x1a, 0x1a, Action::Execute, State::Ground);
        set(s, 0x1b, 0x1b, Action::None, State::Escape);
    }
    return t;
}

inline constexpr StateMachine::Table StateMachine::kTable = StateMachine::build_table();

// ---------------------------------------------------------------- stepping

template <class P>
void StateMachine::advance(P& p, const uint8_t* data, size_t len) {
    size_t i = 0;
    while (i < len) {
        if (m_state == State::Ground && m_utf8_len == 0) {
            // Runs of printable ASCII go to the performer whole.
            size_t j = i;
            while (j < len && data[j] >= 0x20 && data[j] < 0x7f) ++j;
            if (j > i) {
                p.print_ascii(reinterpret_cast<const char*>(data + i), j - i);
                i = j;
                continue;
            }
            // CSI is the commonest sequence by far; skip the ESC state for it.
            if (data[i] == 0x1b && i + 1 < len && data[i + 1] == '[') {
                clear();
                m_state = State::CsiEntry;
                i += 2;
                continue;
            }
            // A whole, valid UTF-8 character is decoded in one step; a partial
            // or malformed one takes the byte-at-a-time path below.
            if (data[i] >= 0xc2) {
                char32_t ch;
                if (const size_t n = text::decode_utf8(data + i, len - i, ch)) {
                    emit_char(p, ch);
                    i += n;
                    continue;
                }
            }
        } else if (m_state == State::CsiParam || m_state == State::CsiEntry) {
            // Parameters are the bulk of most sequences: read them in one loop.
            size_t j = i;
            for (; j < len; ++j) {
                const uint8_t b = data[j];
                if (b >= '0' && b <= '9') {
                    m_param_value = std::min<uint32_t>(m_param_value * 10 + (b - '0'), 65535);
                } else if (b == ';') {
                    finish_param();
                } else if (b == ':') {
                    colon();
                } else {
                    break;
                }
            }
            if (j > i) {
                m_param_seen = true;
                m_state = State::CsiParam;
            }
            if (j < len && data[j] >= 0x40 && data[j] <= 0x7e) {
                // The final byte: dispatch without a trip through the table.
                if (m_param_seen) finish_param();
                m_state = State::Ground;
                p.csi_dispatch(m_params, std::string_view(m_intermediates.data(), m_intermediates_len), m_ignore,
                               data[j]);
                i = j + 1;
                continue;
            }
            if (j > i) {
                i = j;
                continue;
            }
        } else if (m_state == State::OscString) {
            // The OSC payload is appended in bulk up to its bound.
            size_t j = i;
            while (j < len && data[j] >= 0x20) ++j;
            if (j > i) {
                const size_t room = kMaxOscBytes - std::min(kMaxOscBytes, m_osc.size());
                const size_t take = std::min(room, j - i);
                m_osc.append(reinterpret_cast<const char*>(data + i), take);
                if (take < j - i) m_osc_overflow = true;
                i = j;
                continue;
            }
        }
        const uint8_t byte = data[i++];
        if (m_utf8_len != 0) {
            utf8_byte(p, byte);
            continue;
        }
        const Transition t = kTable[static_cast<size_t>(m_state)][byte];
        // ESC always starts afresh, even when it interrupts another ESC.
        if (t.next != m_state || byte == 0x1b) {
            if (m_state == State::OscString && t.action != Action::OscEndBell) {
                // Left by ESC (the start of ST) or abandoned by CAN/SUB.
                if (byte == 0x1b) leave_osc(p, false);
                else m_osc.clear();
            }
            perform(p, t.action, byte);
            enter(p, t.next);
        } else {
            perform(p, t.action, byte);
        }
    }
}

template <class P>
void StateMachine::enter(P&, State next) {
    m_state = next;
    switch (next) {
        case State::Escape:
        case State::CsiEntry:
        case State::DcsEntry: clear(); break;
        case State::OscString:
            m_osc.clear();
            m_osc_overflow = false;
            break;
        default: break;
    }
}

template <class P>
void StateMachine::leave_osc(P& p, bool bell) {
    if (!m_osc_overflow) {
        std::array<std::string_view, kMaxOscParams> params;
        size_t count = 0;
        const std::string_view all = m_osc;
        size_t begin = 0;
        for (;;) {
            const size_t semi = all.find(';', begin);
            // The last parameter slot takes the rest, separators included.
            if (semi == std::string_view::npos || count + 1 == kMaxOscParams) {
                params[count++] = all.substr(begin);
                break;
            }
            params[count++] = all.substr(begin, semi - begin);
            begin = semi + 1;
        }
        p.osc_dispatch(std::span<const std::string_view>(params.data(), count), bell);
    }
    m_osc.clear();
    m_osc_overflow = false;
    // A huge string should not pin its buffer for the terminal's lifetime.
    if (m_osc.capacity() > 4096) m_osc.shrink_to_fit();
}

template <class P>
void StateMachine::perform(P& p, Action action, uint8_t byte) {
    switch (action) {
        case Action::None:
        case Action::Ignore: break;
        case Action::Print: {
            const char c = static_cast<char>(byte);
            p.print_ascii(&c, 1);
            break;
        }
        case Action::Execute: p.execute(byte); break;
        case Action::Collect:
            if (m_intermediates_len < kMaxIntermediates) m_intermediates[m_intermediates_len++] = static_cast<char>(byte);
            else m_ignore = true;
            break;
        case Action::Param:
            m_param_seen = true;
            if (byte == ';') finish_param();
            else if (byte == ':') colon();
            else m_param_value = std::min<uint32_t>(m_param_value * 10 + (byte - '0'), 65535);
            break;
        case Action::EscDispatch:
            p.esc_dispatch(std::string_view(m_intermediates.data(), m_intermediates_len), m_ignore, byte);
            break;
        case Action::CsiDispatch:
            if (m_param_seen) finish_param();
            p.csi_dispatch(m_params, std::string_view(m_intermediates.data(), m_intermediates_len), m_ignore, byte);
            break;
        case Action::OscPut:
            if (m_osc.size() < kMaxOscBytes) m_osc.push_back(static_cast<char>(byte));
            else m_osc_overflow = true;
            break;
        case Action::OscEndBell: leave_osc(p, true); break;
        case Action::Utf8: utf8_byte(p, byte); break;
    }
}

template <class P>
void StateMachine::emit_char(P& p, char32_t ch) {
    // C1 controls arrive as characters in UTF-8 and are not printed.
    if (ch >= 0x80 && ch <= 0x9f) return;
    p.print(ch);
}

// Characters split between chunks are gathered here byte by byte and decoded
// by the same decoder as whole ones.
template <class P>
void StateMachine::utf8_byte(P& p, uint8_t byte) {
    if (m_utf8_len == 0) {
        if (byte >= 0xc2 && byte <= 0xf4) {
            m_utf8_buf[0] = byte;
            m_utf8_len = 1;
        } else {
            emit_char(p, 0xfffd);  // stray continuation byte or impossible lead byte
        }
        return;
    }
    m_utf8_buf[m_utf8_len++] = byte;
    char32_t ch;
    if (text::decode_utf8(m_utf8_buf.data(), m_utf8_len, ch) != 0) {
        m_utf8_len = 0;
        emit_char(p, ch);
        return;
    }
    // Not complete yet: is what we have the start of a valid character? Pad
    // it with the smallest continuation bytes its lead byte allows and see.
    const uint8_t lead = m_utf8_buf[0];
    const size_t need = lead <= 0xdf ? 2 : lead <= 0xef ? 3 : 4;
    if (m_utf8_len < need) {
        std::array<uint8_t, 4> padded = m_utf8_buf;
        for (size_t k = m_utf8_len; k < need; ++k)
            padded[k] = k > 1 ? 0x80 : lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        if (text::decode_utf8(padded.data(), need, ch) != 0) return;
    }
    // The character was cut short: show that, then read the byte afresh.
    m_utf8_len = 0;
    emit_char(p, 0xfffd);
    advance(p, &byte, 1);
}

}  // namespace brek::parser
