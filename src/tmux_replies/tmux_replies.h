#pragma once
// Pairs the replies of a tmux control-mode client with the commands sent to
// it. tmux answers each command, in order, with a block between "%begin " and
// "%end " (or "%error "); lines that begin with "%" outside a block are
// notifications. One command is in flight at a time, so a reply can always be
// matched; the rest wait in a queue. Knows nothing of pipes or timers.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::tmux_replies {

enum class LineKind { begin, close, other_percent, plain };

// What an output line is, by its opening characters.
LineKind classify(std::string_view line);

template <typename Completion>
class TmuxControlReplies {
public:
    using Clock = std::chrono::steady_clock;

    struct Notification {
        std::string line;
    };
    struct Reply {
        Completion completion;
        std::string body;                 // the block's lines joined with "\n"
        std::optional<std::string> next;  // the queued command now in flight: write it
    };
    using Event = std::variant<std::monostate, Notification, Reply>;

    struct InFlight {
        std::string command;
        Completion completion;
        Clock::time_point sent_at;
    };

    // The command to write now, or none when it waits behind the one in flight.
    std::optional<std::string> send(std::string command, Completion completion, Clock::time_point now) {
        if (!m_in_flight) {
            m_in_flight = InFlight{command, std::move(completion), now};
            return command;
        }
        m_queue.emplace_back(std::move(command), std::move(completion));
        return std::nullopt;
    }

    Event receive(std::string_view line, Clock::time_point now) {
        switch (classify(line)) {
        case LineKind::begin:
            // A new block inside an open one starts the reply afresh.
            m_in_response = true;
            m_lines.clear();
            return {};
        case LineKind::close: {
            m_in_response = false;
            std::string body;
            for (size_t i = 0; i < m_lines.size(); ++i) {
                if (i) body += '\n';
                body += m_lines[i];
            }
            m_lines.clear();
            if (!m_in_flight) return {};  // a reply to nothing we sent (or sent before a reset)
            Reply reply{std::move(m_in_flight->completion), std::move(body), std::nullopt};
            m_in_flight.reset();
            if (!m_queue.empty()) {
                auto [command, completion] = std::move(m_queue.front());
                m_queue.pop_front();
                reply.next = command;
                m_in_flight = InFlight{std::move(command), std::move(completion), now};
            }
            return reply;
        }
        case LineKind::other_percent:
            if (m_in_response) break;
            return Notification{std::string(line)};
        case LineKind::plain:
            if (m_in_response) break;
            return {};
        }
        m_lines.emplace_back(line);
        return {};
    }

    // Back to the start; the completions of the command in flight and the queue, in that order.
    std::vector<Completion> reset() {
        std::vector<Completion> out;
        if (m_in_flight) out.push_back(std::move(m_in_flight->completion));
        for (auto& [command, completion] : m_queue) out.push_back(std::move(completion));
        m_in_flight.reset();
        m_queue.clear();
        m_lines.clear();
        m_in_response = false;
        return out;
    }

    const std::optional<InFlight>& in_flight() const { return m_in_flight; }
    size_t queued() const { return m_queue.size(); }
    bool in_response() const { return m_in_response; }

private:
    std::optional<InFlight> m_in_flight;
    std::deque<std::pair<std::string, Completion>> m_queue;
    std::vector<std::string> m_lines;
    bool m_in_response = false;
};

}  // namespace brek::tmux_replies
