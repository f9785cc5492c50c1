#pragma once
// The escape-sequence parser of a terminal: bytes a child program writes in,
// terminal operations out. It keeps its state between calls, so a sequence
// split across two chunks of output is completed by the second.

#include "parser/handler.h"
#include "parser/ops.h"
#include "parser/state_machine.h"

#include <span>
#include <string_view>
#include <vector>

namespace brek::parser {

class Parser {
public:
    // The operations the bytes decode into, in order.
    std::vector<TerminalOp> process(std::span<const uint8_t> bytes);
    std::vector<TerminalOp> process(std::string_view bytes) {
        return process(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }

    // Feeds the bytes to a Translator-derived consumer without building a list.
    template <class Consumer>
    void feed(std::span<const uint8_t> bytes, Consumer& consumer) {
        m_machine.advance(consumer, bytes.data(), bytes.size());
    }

    const StateMachine& machine() const { return m_machine; }

private:
    StateMachine m_machine;
};

}  // namespace brek::parser
