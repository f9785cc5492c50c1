// Prompts read from pane screens as agents draw them: boxed permission
// questions, plain numbered questions, cursor-only menus, and screens caught
// half drawn.

#include "pane_screen/prompt.h"

#include <gtest/gtest.h>

using namespace brek::pane_screen;

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> labels(const PanePrompt& p) {
    std::vector<std::string> out;
    for (const auto& o : p.options) out.push_back(o.label);
    return out;
}

// A permission question as an agent draws it in a rounded box, with padding
// before the right edge and a hint below.
const Lines kBoxedPermission = {
    "● Bash(rm -rf build)",
    "",
    "╭──────────────────────────────────────────────╮",
    "│ Bash command                                 │",
    "│                                              │",
    "│   rm -rf build                               │",
    "│   Remove the build folder                    │",
    "│                                              │",
    "│ Do you want to proceed?                      │",
    "│ ❯ 1. Yes                                     │",
    "│   2. Yes, and don't ask again for rm commands │",
    "│   3. No, and tell Claude what to do differently (esc) │",
    "╰──────────────────────────────────────────────╯",
    "   Esc to cancel",
};

TEST(PanePrompt, CleaningDropsBoxEdgesButKeepsIndentation) {
    EXPECT_EQ(clean("│   rm -rf build        │"), "   rm -rf build");
    EXPECT_EQ(clean("  ┃ text"), " text");
    EXPECT_EQ(clean("plain  "), "plain");
    EXPECT_EQ(clean("|"), "");
    EXPECT_TRUE(is_rule("╰──────╯"));
    EXPECT_TRUE(is_rule("  - - -  "));
    EXPECT_FALSE(is_rule("──"));
    EXPECT_FALSE(is_rule("── a ──"));
}

TEST(PanePrompt, NumberedOptionRows) {
    struct Case {
        const char* line;
        int number;  // 0: no option
        bool marked;
        const char* label;
    } cases[] = {
        {"❯ 1. Yes", 1, true, "Yes"},
        {"  › 12. Twelve  ", 12, true, "Twelve"},
        {"    2. No", 2, false, "No"},
        {"  123. Three digits", 0, false, ""},
        {"  1) Parenthesis", 0, false, ""},
        {"  1.No space", 0, false, ""},
        {"  0. Zero", 0, false, ""},
        {"  3.   ", 0, false, ""},
    };
    for (const auto& c : cases) {
        auto o = option(c.line);
        if (c.number == 0) {
            EXPECT_FALSE(o) << c.line;
            continue;
        }
        ASSERT_TRUE(o) << c.line;
        EXPECT_EQ(o->number, c.number) << c.line;
        EXPECT_EQ(o->marked, c.marked) << c.line;
        EXPECT_EQ(o->label, c.label) << c.line;
    }
    EXPECT_EQ(bare_marked("  ❯ Label  "), (std::pair<int, std::string>{4, "Label"}));
    EXPECT_FALSE(bare_marked("  ❯Label"));
    EXPECT_FALSE(bare_marked("  ❯   "));
}

TEST(PanePrompt, BoxedPermissionQuestion) {
    auto p = parse_prompt(kBoxedPermission);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->question, "Do you want to proceed?");
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"Yes", "Yes, and don't ask again for rm commands",
                                                    "No, and tell Claude what to do differently (esc)"}));
    EXPECT_EQ(p->selected, 0);
    // The box's top edge is a rule: the context stops there.
    EXPECT_EQ(p->context, (std::vector<std::string>{"Bash command", "rm -rf build", "Remove the build folder"}));
    EXPECT_TRUE(p->is_permission());
    EXPECT_EQ(bypasses_permissions(kBoxedPermission), false);
}

TEST(PanePrompt, CursorOnTheLastOptionWalksUpToTheFirst) {
    const Lines screen = {"Which database?", "  1. SQLite", "  2. Postgres", "❯ 3. Both", "", "Enter to select · Esc to cancel"};
    auto p = parse_prompt(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->selected, 2);
    EXPECT_EQ(p->question, "Which database?");
    EXPECT_FALSE(p->is_permission());
    EXPECT_EQ(answer_keys(p->selected, 0, false), (std::vector<std::string>{"\x1b[A", "\x1b[A", "\r"}));
    EXPECT_EQ(answer_keys(0, 1, true), (std::vector<std::string>{"\x1bOB", "\r"}));
}

TEST(PanePrompt, ScreensThatAreNoPrompt) {
    const std::pair<const char*, Lines> cases[] = {
        {"gap in the numbers, cursor on 4", {"Pick one", "  1. a", "  2. b", "❯ 4. d", "Esc to cancel"}},
        {"gap in the numbers, cursor on 1", {"Pick one", "❯ 1. a", "  2. b", "  4. d", "Esc to cancel"}},
        {"numbered list in prose", {"Steps:", "❯ 1. build", "  2. test", "", "Then I will commit the change."}},
        {"more than six hint lines",
         {"Q?", "❯ 1. a", "  2. b", "esc to a", "esc to b", "esc to c", "esc to d", "esc to e", "esc to f", "esc to g"}},
        {"rule directly above option 1", {"Q?", "──────", "", "❯ 1. a", "  2. b", "Esc to cancel"}},
        {"only one option", {"Q?", "❯ 1. a", "Esc to cancel"}},
        {"empty screen", {}},
        {"blank lines only", {"", "   ", ""}},
        // Half drawn: the agent has printed the question and the first row only.
        {"half drawn", {"Do you want to proceed?", "❯ 1. Yes"}},
        // Half drawn: the cursor row is there but the rows above it are not yet.
        {"cursor row without its predecessors", {"Do you want to proceed?", "❯ 2. No", "Esc to cancel"}},
    };
    for (const auto& [name, lines] : cases) EXPECT_FALSE(parse_prompt(lines)) << name;
}

TEST(PanePrompt, WrappedOptionTextBecomesItsDetail) {
    const Lines screen = {"Allow this edit?", "❯ 1. Yes", "  2. No, and tell me", "     what to change instead",
                          "Esc to cancel"};
    auto p = parse_prompt(screen);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->options.size(), 2u);
    EXPECT_EQ(p->options[1].detail, "what to change instead");
    EXPECT_TRUE(p->is_permission());
}

TEST(PanePrompt, ContextStopsAtTwoBlankLines) {
    const Lines screen = {"old output", "", "", "Plan:", "", "edit two files", "Go ahead?", "❯ 1. Yes", "  2. No"};
    auto p = parse_prompt(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->context, (std::vector<std::string>{"Plan:", "edit two files"}));
}

TEST(PanePrompt, UnnumberedMenu) {
    const Lines menu = {"Select model", "  ❯ Default", "    Opus", "    Haiku", "", "Enter to confirm · Esc to exit"};
    auto p = parse_prompt(menu);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->question, "Select model");
    EXPECT_EQ(labels(*p), (std::vector<std::string>{"Default", "Opus", "Haiku"}));
    EXPECT_EQ(p->options[2].number, 3);
    EXPECT_EQ(p->selected, 0);

    Lines searchable = menu;
    searchable.back() = "Type to search · Enter to confirm";
    EXPECT_FALSE(parse_prompt(searchable));
    Lines crooked = menu;
    crooked[3] = "     Haiku";
    EXPECT_FALSE(parse_prompt(crooked));
    Lines noMenuHint = menu;
    noMenuHint.back() = "ctrl+c to quit";
    EXPECT_FALSE(parse_prompt(noMenuHint));
}

TEST(PanePrompt, UnnumberedQuestionIsTheParagraphWithAQuestionMark) {
    const Lines screen = {"Resume which session?", "", "Sessions from this folder.", "  ❯ yesterday", "    today", "",
                          "Esc to cancel"};
    auto p = parse_prompt(screen);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->question, "Resume which session?");
    EXPECT_EQ(p->context, (std::vector<std::string>{"Sessions from this folder."}));
}

TEST(PanePrompt, BypassModeFromTheStatusLine) {
    EXPECT_EQ(bypasses_permissions({"> ", "  ⏵⏵ bypass permissions on (shift+tab to cycle)"}), true);
    EXPECT_EQ(bypasses_permissions({"> ", "  ? for shortcuts"}), false);
    EXPECT_EQ(bypasses_permissions({"> ", "  ⏸ plan mode on"}), false);
    EXPECT_EQ(bypasses_permissions({}), std::nullopt);
    EXPECT_EQ(bypasses_permissions({"just output"}), std::nullopt);
}

}  // namespace
