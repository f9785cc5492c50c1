#pragma once
// Reading an agent's on-screen menu (model and effort pickers, slash-command
// menus, searchable lists, question boxes) from the last lines of its pane,
// with the keys its hint line offers and the bytes each key sends. Pure
// functions over screen lines (UTF-8, top line first).

#include "pane_screen/prompt.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pane_screen {

struct PickerOption {
    std::string label;
    std::string detail;             // text after the first run of two spaces
    bool current = false;           // the label carried a check mark
    bool submenu = false;           // the row began with "▸"
    std::vector<std::string> sub;   // further lines of a multi-line row
    bool operator==(const PickerOption&) const = default;
};

struct PickerKey {
    std::string name;    // as shown: "Enter", "Esc"
    std::string action;  // "select"
    std::string bytes;   // written to the pane to press it
    bool operator==(const PickerKey&) const = default;
};

struct PanePicker {
    std::string title;
    std::vector<std::string> subtitle;
    std::vector<PickerOption> options;
    std::optional<int> selected;
    std::optional<std::string> slider;
    std::vector<std::string> notes;
    std::vector<PickerKey> keys;
    std::optional<std::string> search;  // "" for an empty field; none without a field
    int more_above = 0;
    int more_below = 0;
    bool is_question = false;
    bool operator==(const PanePicker&) const = default;

    // The title and every option label joined with U+001F.
    std::string identity() const;
    std::optional<PickerKey> cancel_key() const;
    std::optional<PickerKey> session_only_key() const;
    // "High effort ←/→ to adjust" gives "high".
    std::optional<std::string> effort() const;
};

// One line read as a menu row.
struct OptionParts {
    bool marked = false;
    bool is_option = false;
    bool submenu = false;
    int col = 0;        // where the row's text starts
    std::string text;
};

std::optional<PanePicker> parse_picker(const std::vector<std::string>& lines);
PanePicker picker_from_prompt(const PanePrompt& prompt);
std::vector<PickerKey> hint_keys(std::string_view hint);

bool is_picker_hint(std::string_view line);
bool is_wrapped_hint(std::string_view line);
std::optional<OptionParts> option_parts(std::string_view line);
std::optional<std::string> key_bytes(std::string_view name);
// "↑ 3 more": (true, 3).
std::optional<std::pair<bool, int>> more_count(std::string_view line);
bool grouped(const std::vector<std::string>& lines, std::string_view hint);
std::optional<PanePicker> parse_grouped(const std::vector<std::string>& lines, PanePicker picker);
void add_tail(std::string_view line, PanePicker& picker);

// Slash commands whose numbered prompt the chat view shows as a picker.
bool is_sheet_command(std::string_view command);

}  // namespace brek::pane_screen
