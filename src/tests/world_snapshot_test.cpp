// The world snapshot of visible sessions with their mirrored terminals, the
// user's presence and sessions' reports.

#include "mirror/mirror.h"
#include "receipts/receipts.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "world_snapshot/world_snapshot.h"

#include <nlohmann/json.hpp>

#include <set>

namespace brek::world_snapshot {
using world::WorldEventRec;
namespace {

using nlohmann::json;

class WorldSnapshotTest : public testing::RegistryTest {
protected:
    std::vector<WorldEventRec> events_of(const std::string& kind) {
        std::vector<WorldEventRec> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    json session_in(const std::vector<json>& snapshot, int64_t id) {
        for (const auto& s : snapshot)
            if (s["id"] == id) return s;
        return nullptr;
    }
};

TEST_F(WorldSnapshotTest, VisibleSessionsCarryTheirAttachedTerminal) {
    auto by_key = session_log::insert_tmux_session("web-1", "local", std::string("web"), std::string("/w"));
    auto by_name = session_log::insert_tmux_session("web-2", "local", std::string("web"), std::string("/w"));
    auto only_detached = session_log::insert_tmux_session("web-3", "local", std::string("web"), std::string("/w"));
    auto closed = session_log::insert_tmux_session("web-4", "local", std::string("web"), std::string("/w"));
    auto phone = session_log::insert_tmux_session("phone-1", "ios", std::nullopt, std::nullopt);
    ASSERT_TRUE(by_key && by_name && only_detached && closed && phone);
    ASSERT_TRUE(session_log::update_tmux_status(*closed, "closed"));

    mirror::register_session(fmt::format("db-{}", *by_key), "local", "web", 80, 24);
    mirror::set_activity_by_id({{*by_key, session_log::unix_timestamp()}});
    mirror::register_session("pane-a", "local", "web", 80, 24);
    mirror::set_tmux_name("pane-a", "web-2");
    mirror::register_session("pane-b", "local", "web", 80, 24);
    mirror::set_tmux_name("pane-b", "web-2");
    auto detached = mirror::terminal_infos_from_json(json::parse(fmt::format(
        R"([{{"session_id": "db-{}", "machine": "local", "project": "web", "cols": 80, "rows": 24, "tmux_name": "web-3"}}])",
        *only_detached)));
    ASSERT_TRUE(detached);
    mirror::set_detached_sessions(*detached);

    const auto snapshot = snapshot_sessions();
    std::set<int64_t> ids;
    for (const auto& s : snapshot) ids.insert(s["id"].get<int64_t>());
    EXPECT_EQ(ids, (std::set<int64_t>{*by_key, *by_name, *only_detached}));

    const json keyed = session_in(snapshot, *by_key);
    EXPECT_EQ(keyed["mirror_id"], fmt::format("db-{}", *by_key));
    EXPECT_EQ(keyed["activity"], "working");
    EXPECT_EQ(keyed["tmux_name"], "web-1");

    // Two attached panes show the same session: the first the mirror lists wins.
    std::string first_listed;
    for (const auto& t : mirror::list_terminals())
        if (t.tmux_name == "web-2" && first_listed.empty()) first_listed = t.session_id;
    EXPECT_EQ(session_in(snapshot, *by_name)["mirror_id"], first_listed);

    EXPECT_FALSE(session_in(snapshot, *only_detached).contains("mirror_id"));
}

TEST_F(WorldSnapshotTest, AFailingListingGivesAnEmptySnapshot) {
    sql("ALTER TABLE tmux_sessions RENAME TO tmux_sessions_away");
    EXPECT_TRUE(snapshot_sessions().empty());
}

TEST_F(WorldSnapshotTest, ReportsAreNumberedRecordedAndAnnounced) {
    std::vector<std::string> receipts_seen;
    receipts::set_recorder([&](const std::string& key, std::optional<int64_t> session_id, const std::string& sender,
                               const std::string& text) {
        receipts_seen.push_back(fmt::format("{}|{}|{}|{}", key, session_id.value_or(-1), sender, text));
    });
    EXPECT_EQ(report_payload(0, 5, std::nullopt, "n", "t", "p", "title", "body")["report_id"], "r-5-0");
    EXPECT_EQ(report_payload(3, 5, 42, "n", "t", "p", "title", "body").dump(),
              R"({"at_ms":5,"body":"body","name":"n","project":"p","report_id":"r-5-3","session_id":42,"title":"title","tmux_name":"t"})");

    const std::string k1 = report(7, "Builder", "web-1", "web", "Done", "all green");
    const std::string k2 = report(std::nullopt, "Builder", "web-1", "web", "Again", "still green");
    EXPECT_NE(k1, k2);
    const auto announced = events_of("report");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(k1, "report:" + announced[0].payload["report_id"].get<std::string>());
    EXPECT_EQ(announced[0].payload["session_id"], 7);
    EXPECT_EQ(announced[1].payload["session_id"], 0);
    EXPECT_NE(announced[0].payload["report_id"], announced[1].payload["report_id"]);
    ASSERT_EQ(receipts_seen.size(), 2u);
    EXPECT_EQ(receipts_seen[0], k1 + "|7|Builder|Done: all green");
    EXPECT_EQ(receipts_seen[1], k2 + "|-1|Builder|Again: still green");
    receipts::set_recorder({});
}

TEST_F(WorldSnapshotTest, PresenceIsKeptAndAnnounced) {
    EXPECT_TRUE(presence().is_null());
    set_presence(json{{"at_mac", true}});
    EXPECT_EQ(presence(), (json{{"at_mac", true}}));
    const auto announced = events_of("presence");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload, (json{{"at_mac", true}}));
}

}  // namespace
}  // namespace brek::world_snapshot
