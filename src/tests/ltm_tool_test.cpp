// The long-term memory tool as agents call it through the tool server:
// arguments checked in their order, one entry per key and category, listing
// order and the cut of long values.

#include "session_log/operator.h"
#include "tests/support/tool_calls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brek {
namespace {

using json = nlohmann::json;
using testing::ToolServer;

TEST(LtmTool, RefusalsComeInTheirOrderAndWriteNothing) {
    ToolServer server;
    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::object(), "missing 'action'"},
        {{{"action", 3}}, "missing 'action'"},
        {{{"action", "Store"}}, "Unknown ltm action: Store. Use store, query, or delete."},
        {{{"action", " store"}}, "Unknown ltm action:  store. Use store, query, or delete."},
        {{{"action", "store"}}, "missing 'key' for store"},
        {{{"action", "store"}, {"key", "k"}}, "missing 'category' for store"},
        {{{"action", "store"}, {"key", "k"}, {"category", "brain"}, {"value", 42}}, "missing 'value' for store"},
        {{{"action", "query"}, {"category", 7}}, "missing 'category' for query"},
        {{{"action", "delete"}, {"category", "brain"}}, "missing 'key' for delete"},
        {{{"action", "delete"}, {"key", "k"}}, "missing 'category' for delete"},
    };
    for (const auto& c : cases) {
        const auto answer = server.call("brek_ltm", c.args);
        EXPECT_TRUE(answer.error) << c.args.dump();
        EXPECT_EQ(answer.text, c.error) << c.args.dump();
    }
    const auto stored = session_log::list_all_manager_memory();
    EXPECT_TRUE(!stored || stored->empty());
}

TEST(LtmTool, StoreReplacesQueryListsAndDeleteFindsOnlyItsCategory) {
    ToolServer server;
    auto ok = [&](const json& args) {
        const auto answer = server.call("ltm", args);
        EXPECT_FALSE(answer.error) << answer.text;
        return answer.text;
    };
    const std::string first = ok({{"action", "store"}, {"key", "editor"}, {"category", "preference"}, {"value", "vim"}});
    const auto id = session_log::get_manager_memory("editor", "preference").value()->id;
    EXPECT_EQ(first, fmt::format("Stored memory 'editor' in category 'preference' (id={}).", id));
    // Storing again under the same key and category replaces the value, keeping one entry.
    ok({{"action", "store"}, {"key", "editor"}, {"category", "preference"}, {"value", "helix"}});
    ok({{"action", "store"}, {"key", "empty"}, {"category", "preference"}, {"value", ""}});
    // 250 characters of two bytes each: listed as the first 100 characters.
    std::string long_value;
    for (int i = 0; i < 250; ++i) long_value += "é";
    ok({{"action", "store"}, {"key", "notes"}, {"category", "brain"}, {"value", long_value}});
    ok({{"action", "store"}, {"key", "x"}, {"category", "All"}, {"value", "capital"}});

    const std::string prefs = ok({{"action", "query"}, {"category", "preference"}});
    EXPECT_TRUE(prefs.starts_with("2 memories:\n")) << prefs;
    EXPECT_NE(prefs.find(fmt::format("[{}] preference/editor: helix", id)), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("preference/empty: "), std::string::npos) << prefs;
    EXPECT_FALSE(prefs.ends_with("\n"));

    std::string cut;
    for (int i = 0; i < 100; ++i) cut += "é";
    EXPECT_TRUE(ok({{"action", "query"}, {"category", "brain"}}).ends_with("brain/notes: " + cut));
    // "All" is a category like any other; only "all" reads everything, grouped by category.
    EXPECT_TRUE(ok({{"action", "query"}, {"category", "All"}}).starts_with("1 memories:\n"));
    const std::string all = ok({{"action", "query"}, {"category", "all"}});
    EXPECT_TRUE(all.starts_with(fmt::format("{} memories:\n", session_log::list_all_manager_memory()->size()))) << all;
    EXPECT_LT(all.find("All/x"), all.find("brain/notes"));
    EXPECT_LT(all.find("brain/notes"), all.find("preference/"));
    EXPECT_EQ(ok({{"action", "query"}, {"category", "contact"}}), "No memories found in category 'contact'.");

    EXPECT_EQ(ok({{"action", "delete"}, {"key", "editor"}, {"category", "brain"}}),
              "No memory found with key 'editor' in category 'brain'.");
    EXPECT_EQ(ok({{"action", "delete"}, {"key", "editor"}, {"category", "preference"}}),
              "Deleted memory 'editor' from category 'preference'.");
    EXPECT_FALSE(session_log::get_manager_memory("editor", "preference").value());
}

}  // namespace
}  // namespace brek
