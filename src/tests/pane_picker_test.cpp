// On-screen menus read from pane screens as agents draw them: model and
// effort pickers, boxed menus, searchable lists with hidden rows, and screens
// whose hint line has not been drawn yet.

#include "pane_screen/picker.h"

#include <gtest/gtest.h>

using namespace brek::pane_screen;

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> labels(const PanePicker& p) {
    std::vector<std::string> out;
    for (const auto& o : p.options) out.push_back(o.label);
    return out;
}

// A model picker with numbered rows, a check mark on the current model,
// details after two spaces, an effort slider and a wrapped hint.
const Lines kModelPicker = {
    "> /model",
    "────────────────────────────────────────────────────────────",
    " Select model",
    " Switch between models. Applies to this session.",
    "",
    " ❯ 1. Default (recommended) ✔  Use the default model",
    "   2. Opus                     Most capable for complex work",
    "   3. Haiku                    Fastest for quick answers",
    "",
    " ◐ High effort ←/→ to adjust",
    "",
    " Enter to confirm · s to use for this session only ·",
    " Esc to exit",
};

TEST(PanePicker, ModelPickerWithSliderAndWrappedHint) {
    auto p = parse_picker(kModelPicker);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Select model");
    EXPECT_EQ(p->subtitle, (std::vector<std::string>{"Switch between models. Applies to this session."}));
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"Default (recommended)", "Opus", "Haiku"}));
    EXPECT_TRUE(p->options[0].current);
    EXPECT_EQ(p->options[1].detail, "Most capable for complex work");
    EXPECT_EQ(p->selected, 0);
    EXPECT_EQ(p->slider, "High effort");
    EXPECT_EQ(p->effort(), "high");
    ASSERT_EQ(p->keys.size(), 3u);
    EXPECT_EQ(p->keys[0], (PickerKey{"Enter", "confirm", "\r"}));
    EXPECT_EQ(p->keys[1], (PickerKey{"s", "use for this session only", "s"}));
    EXPECT_EQ(p->keys[2], (PickerKey{"Esc", "exit", "\x1b"}));
    EXPECT_EQ(p->cancel_key()->name, "Esc");
    EXPECT_EQ(p->session_only_key()->name, "s");
    EXPECT_EQ(p->identity(), "Select model\x1f" "Default (recommended)\x1fOpus\x1fHaiku");
}

TEST(PanePicker, CheckMarkInTheDetailIsNotCurrent) {
    const Lines screen = {"Pick", " ❯ 1. Alpha  first one ✔", "   2. Beta ✓", "Esc to cancel"};
    auto p = parse_picker(screen);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->options[0].current);
    EXPECT_EQ(p->options[0].detail, "first one ✔");
    EXPECT_TRUE(p->options[1].current);
    EXPECT_EQ(p->options[1].label, "Beta");
}

TEST(PanePicker, BoxedMenuEdgesAreNeitherTitleNorNotes) {
    const Lines screen = {
        "╭────────────────────────────╮",
        "│ Choose a theme             │",
        "│ ❯ Dark                     │",
        "│   Light                    │",
        "│ More in settings           │",
        "╰────────────────────────────╯",
        "  Enter to select · Esc to cancel",
    };
    auto p = parse_picker(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Choose a theme");
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"Dark", "Light"}));
    EXPECT_EQ(p->notes, (std::vector<std::string>{"More in settings"}));
}

TEST(PanePicker, WalkStopsAtRulesButNotAtBoxEdges) {
    const Lines plainRule = {"agent output", "──────────", "Heading", "❯ a", "  b", "Esc to cancel"};
    EXPECT_EQ(parse_picker(plainRule)->title, "Heading");
    const Lines wordyRule = {"agent output", "▔▔▔▔▔▔▔▔▔▔ Section ▔▔▔▔▔▔▔▔▔▔", "Heading", "❯ a", "  b", "Esc to cancel"};
    EXPECT_EQ(parse_picker(wordyRule)->title, "Heading");
    Lines tall = {"Far heading"};
    for (int i = 0; i < 70; ++i) tall.push_back("  row " + std::to_string(i));
    tall.push_back("❯ a");
    tall.push_back("  b");
    tall.push_back("Esc to cancel");
    auto p = parse_picker(tall);
    ASSERT_TRUE(p);
    EXPECT_NE(p->title, "Far heading");  // cut at 60 lines above the hint
}

TEST(PanePicker, ScreensThatAreNoPicker) {
    const std::pair<const char*, Lines> cases[] = {
        {"empty", {}},
        {"blank", {"", "  "}},
        // Half drawn: the menu is there but its hint line is not yet.
        {"no hint among the last four lines", {"Pick", "❯ a", "  b", "  c", "  d", "  e"}},
        {"hint too far up", {"Pick", "❯ a", "  b", "Esc to cancel", "x", "y", "z", "w"}},
    };
    for (const auto& [name, lines] : cases) EXPECT_FALSE(parse_picker(lines)) << name;
}

TEST(PanePicker, SingleMarkedRowKeepsTitleNotesAndKeysOnly) {
    auto p = parse_picker({"Only one", "❯ a", "", "a note", "Enter to select"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Only one");
    EXPECT_TRUE(p->options.empty());
    EXPECT_FALSE(p->selected);
    EXPECT_EQ(p->notes, (std::vector<std::string>{"a note"}));
    EXPECT_EQ(p->keys.size(), 1u);
}

TEST(PanePicker, MenuWithoutCursorIsTitleAndNotes) {
    auto p = parse_picker({"Loading commands", "please wait", "Esc to cancel"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Loading commands");
    EXPECT_EQ(p->notes, (std::vector<std::string>{"please wait"}));
    EXPECT_TRUE(p->options.empty());
}

TEST(PanePicker, SearchableListWithHiddenRows) {
    const Lines screen = {
        "Resume a session",
        "⌕ Search…",
        "",
        "↑ 4 more",
        "",
        "❯ fix the parser",
        "  2 hours ago · 41 messages",
        "",
        "↓ 12 more",
        "",
        "Type to search · Enter to select · Esc to cancel",
    };
    auto p = parse_picker(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->search, "");
    EXPECT_EQ(p->more_above, 4);
    EXPECT_EQ(p->more_below, 12);
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"fix the parser"}));
    EXPECT_EQ(p->options[0].sub, (std::vector<std::string>{"2 hours ago · 41 messages"}));
    EXPECT_EQ(p->selected, 0);
    EXPECT_EQ(p->title, "Resume a session");
}

TEST(PanePicker, HiddenRowLineInsideARowBlockIsASubLine) {
    const Lines screen = {"Sessions", "", "❯ first", "  detail", "", "  second", "↓ 3 more", "", "Esc to cancel"};
    auto p = parse_picker(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(p->options[1].sub, (std::vector<std::string>{"↓ 3 more"}));
    EXPECT_EQ(p->more_below, 0);
}

TEST(PanePicker, OptionRowsAndHintKeys) {
    auto four = option_parts("  1234. Year");
    ASSERT_TRUE(four);
    EXPECT_FALSE(four->is_option);
    EXPECT_EQ(four->text, "1234. Year");
    auto sub = option_parts(" ❯ ▸ 2) Settings");
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->marked && sub->submenu && sub->is_option);
    EXPECT_EQ(sub->text, "Settings");
    EXPECT_EQ(sub->col, 8);

    const auto keys = hint_keys("Enter to select · Tab to toggle · Esc to cancel · ↑/↓ to navigate");
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].bytes, "\r");
    EXPECT_EQ(keys[1].bytes, "\t");
    EXPECT_EQ(keys[2].bytes, "\x1b");
    const auto tabs = hint_keys("←/→ to switch tabs · shift+tab to cycle · press space to toggle");
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[0], (PickerKey{"←", "previous tab", "\x1b[D"}));
    EXPECT_EQ(tabs[1], (PickerKey{"→", "next tab", "\x1b[C"}));
    EXPECT_EQ(tabs[2].bytes, "\x1b[Z");
    EXPECT_EQ(tabs[3].bytes, " ");
    EXPECT_EQ(more_count("  ↑ 7 more "), (std::pair<bool, int>{true, 7}));
    EXPECT_FALSE(more_count("↓ 7 more rows"));
}

TEST(PanePicker, PromptAsPicker) {
    PanePrompt prompt{"Rewind to?", {"Checkpoints", "newest first"}, {{1, "Now", ""}, {2, "Before edit", "x"}}, 1};
    const PanePicker p = picker_from_prompt(prompt);
    EXPECT_EQ(p.title, "Checkpoints");
    EXPECT_EQ(p.subtitle, (std::vector<std::string>{"newest first", "Rewind to?"}));
    EXPECT_EQ(p.selected, 1);
    EXPECT_TRUE(p.is_question);
    EXPECT_EQ(p.cancel_key()->bytes, "\x1b");
    EXPECT_TRUE(is_sheet_command("/rewind"));
    EXPECT_FALSE(is_sheet_command("/model"));
}

}  // namespace
