#pragma once
// The agent tool's transcripts: the JSON lines it writes (a header naming the
// model, then user messages, streamed pieces, finished answers and errors)
// and their folding back into chat lines, one per user message and one per
// answer, each answer headed by the model that gave it.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::agent_chat_fold {

// One parsed transcript line.
struct Meta {
    std::string provider;
    std::string model;
};
struct User {
    std::string text;
    double ts = 0;
};
struct Delta {
    std::string text;
    double ts = 0;
};
struct Assistant {
    std::string text;
    double ts = 0;
};
struct ErrorTurn {
    std::string text;
    double ts = 0;
};
using Turn = std::variant<Meta, User, Delta, Assistant, ErrorTurn>;

// One folded chat line.
struct Line {
    std::string text;
    std::string role;  // "human" or "agent"
    double time = 0;
    bool complete = true;  // false only for an answer still streaming when the transcript ended

    bool operator==(const Line&) const = default;
};

// The text as a JSON string literal: quote, backslash and the three usual
// controls escaped by name, other controls as \u00XX, everything else as is.
std::string json_str(std::string_view text);
// An entry line (no line feed): {"type":kind,"text":…,"ts":1.500}.
std::string line_json(std::string_view kind, std::string_view text, double ts);
// The header line: {"type":"meta","provider":…,"model":…,"base_url":…,"ts":…}.
std::string meta_json(std::string_view provider, std::string_view model, std::string_view base_url, double ts);

// A model given as a path ("/…" or "~…") is its last path segment.
std::string model_name(std::string_view model);
// "⟨model: name · provider⟩\n" (no provider part when it is empty).
std::string model_header(std::string_view model, std::string_view provider);

std::vector<Line> fold(const std::vector<Turn>& turns);

}  // namespace brek::agent_chat_fold
