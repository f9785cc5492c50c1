#pragma once
// The lines of an agent conversation as the agent tool writes them, folded
// into turns: a user line is a human turn, streamed pieces gather into one
// agent turn that the complete message closes, an error is an agent turn.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brek::agent_chat_fold {

struct User {
    std::string text;
    double ts = 0;
};
struct Assistant {
    std::string text;
    double ts = 0;
};
struct Delta {
    std::string text;
    double ts = 0;
};
struct ErrorLine {
    std::string text;
    double ts = 0;
};
struct Meta {
    std::string provider;
    std::string model;
};
using Line = std::variant<User, Assistant, Delta, ErrorLine, Meta>;

struct Turn {
    std::string text;
    std::string role;  // "human" or "agent"
    double started_at = 0;
    bool complete = true;
    // The provider and model of the latest meta line before an agent turn.
    std::optional<std::string> provider;
    std::optional<std::string> model;

    bool operator==(const Turn&) const = default;
};

// The turns of the lines in file order; an agent message still streaming at
// the end is the last turn, incomplete.
std::vector<Turn> fold(const std::vector<Line>& lines);

}  // namespace brek::agent_chat_fold
