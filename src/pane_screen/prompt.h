#pragma once
// Reading an agent's question from the last lines of its pane: numbered
// answers ("❯ 1. Yes"), small menus whose rows carry only a cursor mark, and
// whether the agent runs with its permission prompts bypassed. Pure functions
// over the pane's screen lines (UTF-8, top line first); columns and counts are
// in code points, one per terminal cell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pane_screen {

struct PromptOption {
    int number = 0;       // as shown, or 1, 2, 3 … by position for unnumbered menus
    std::string label;
    std::string detail;   // wrapped continuation lines, joined with single spaces
    bool operator==(const PromptOption&) const = default;
};

struct PanePrompt {
    std::string question;
    std::vector<std::string> context;  // trimmed lines above the question, top first
    std::vector<PromptOption> options;
    int selected = 0;                  // index in options of the row with the cursor mark
    bool operator==(const PanePrompt&) const = default;

    // A permission request: the question asks to proceed, allow or approve, and the first answer is yes.
    bool is_permission() const;
    // The question and every option label joined with U+001F.
    std::string identity() const;
};

struct NumberedOption {
    int number = 0;
    std::string label;
    bool marked = false;
};

// Drops a box's side edges and the padding before the right edge.
std::string clean(std::string_view line);
bool is_rule(std::string_view line);
bool is_hint(std::string_view line);
bool is_menu_hint(std::string_view line);
int indent(std::string_view line);
// "❯ 1. Yes": one or two digits from 1, a full stop and a space, a label.
std::optional<NumberedOption> option(std::string_view line);
// "  ❯ Label": the column where the label starts, and the label.
std::optional<std::pair<int, std::string>> bare_marked(std::string_view line);

std::optional<PanePrompt> parse_prompt(const std::vector<std::string>& lines);
std::optional<PanePrompt> parse_unnumbered(const std::vector<std::string>& lines);
// true, false, or none when the screen does not say.
std::optional<bool> bypasses_permissions(const std::vector<std::string>& lines);

// The keys that move the cursor from one answer to another and choose it.
std::vector<std::string> answer_keys(int from, int to, bool application_cursor);

}  // namespace brek::pane_screen
