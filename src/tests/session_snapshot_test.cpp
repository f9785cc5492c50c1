#include "session_snapshot/store.h"
#include "session_snapshot/text.h"
#include "session_snapshot/user_queries.h"

#include "base/paths.h"
#include "base/text.h"
#include "registry_fixture.h"
#include "session_log/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace brek;
using namespace brek::session_snapshot;

namespace {

// A line of prose long enough that a few of them pass the 200-byte floor.
std::string prose(int n, const std::string& tag = "line") {
    std::string out;
    for (int i = 0; i < n; ++i) out += tag + " " + std::to_string(i) + ": the agent edited parser.cpp and ran tests\n";
    return out;
}

TEST(SnapshotText, StripAnsiRemovesEachKindOfSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\x1b[31mb", "ab"},
        {"\x1b]0;title\x07x", "x"},
        {"\x1b[2~x", ""},  // non-letter final: eaten up to the next letter
        {"\x1b]8;;http://e.x\x1b\\link\x1b]8;;\x1b\\ end", "link end"},  // OSC 8 link ended by ST
        {"\x1b]0;t\x1bQrest", "Qrest"},                                  // ESC ending an OSC keeps the next character
        {"x\x1b(By", "xBy"},                                             // ESC and one character go
        {"tail\x1b", "tail"},
        {"\x1b[31", ""},
        {"caf\xc3\xa9 \xff ok", "caf\xc3\xa9 \xff ok"},  // invalid UTF-8 passes untouched
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << text::debug_quoted(in);
}

TEST(SnapshotText, DenoiseDropsNoiseAndCollapsesBlankRuns) {
    EXPECT_EQ(denoise("-----\nab 1\n"), "ab 1");
    EXPECT_EQ(denoise("one line\n\n\n\ntwo line  \r\n"), "one line\n\ntwo line");
    // A dropped noise line lets the blank lines around it collapse into one.
    EXPECT_EQ(denoise("alpha\n\n\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n\nbeta"), "alpha\n\nbeta");
    // Letters under 15 %: 3 letters among 21 characters.
    EXPECT_EQ(denoise("abc==================\nkeep me"), "keep me");
    // Unicode letters count, indentation stays.
    EXPECT_EQ(denoise("  \xce\xb1\xce\xb2\xce\xb3 done\n"), "\xce\xb1\xce\xb2\xce\xb3 done");
    EXPECT_EQ(denoise("\n\n  \n"), "");
}

TEST(SnapshotText, TailScreenKeepsTheEnd) {
    std::string fifty, fifty_one;
    for (int i = 0; i < 50; ++i) fifty += "l" + std::to_string(i) + "\n";
    EXPECT_EQ(tail_screen(fifty), fifty);
    fifty_one = "first\n" + fifty;
    const std::string t = tail_screen(fifty_one);
    EXPECT_TRUE(t.starts_with("\xe2\x80\xa6\nl0\n")) << t.substr(0, 20);
    EXPECT_TRUE(t.ends_with("l49"));
    // Characters, not bytes: 4001 two-byte letters keep 4000 of them.
    std::string wide;
    for (int i = 0; i < 4001; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(tail_screen(wide), "\xe2\x80\xa6\n" + wide.substr(2));
}

TEST(SnapshotText, HashesAreStable) {
    EXPECT_EQ(content_hash("abc"), "ef09e0f4895a251d");
    EXPECT_EQ(user_query_hash("abc"), "uq_ef09e0f4895a251d");
    EXPECT_EQ(content_hash("").size(), 16u);
}

class SnapshotStore : public brek::testing::RegistryTest {};

TEST_F(SnapshotStore, StoresAndFindsByMachineSessionAndHash) {
    sql("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, status) VALUES ('s1', 'local', 1, 'active')");
    const auto record = tmux_db_record("s1", "local");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->project_id);
    EXPECT_FALSE(tmux_db_record("s1", "far"));

    const std::string text = prose(5);
    const std::string h = content_hash(text);
    EXPECT_FALSE(hash_exists("local", "s1", h));
    auto id = store_chunk(record->id, "s1", "local", std::nullopt, text, h);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(hash_exists("local", "s1", h));
    EXPECT_FALSE(hash_exists("far", "s1", h));
    EXPECT_FALSE(hash_exists("local", "s2", h));

    auto conn = session_log::shared_ro();
    ASSERT_TRUE(conn);
    auto kind = conn->query_text(
        "SELECT kind || '|' || IFNULL(embedding, 'null') || '|' || tmux_session_id "
        "FROM session_snapshots WHERE id = ?1",
        *id);
    ASSERT_TRUE(kind && *kind);
    EXPECT_EQ(**kind, "turn|null|" + std::to_string(record->id));
}

TEST_F(SnapshotStore, CleanupRewritesDropsAndDedupsOnceThenIsQuiet) {
    const std::string good = denoise(prose(5));
    const std::string noisy = prose(5, "noisy") + "=====\n";
    const std::string clean_noisy = denoise(noisy);
    ASSERT_TRUE(store_chunk(std::nullopt, "s1", "local", std::nullopt, good, content_hash(good)));
    ASSERT_TRUE(store_chunk(std::nullopt, "s1", "local", std::nullopt, noisy, content_hash(noisy)));
    ASSERT_TRUE(store_chunk(std::nullopt, "s1", "local", std::nullopt, clean_noisy, content_hash(clean_noisy)));
    ASSERT_TRUE(store_chunk(std::nullopt, "s1", "local", std::nullopt, "short text", content_hash("short text")));
    ASSERT_TRUE(store_chunk(std::nullopt, "s2", "local", std::nullopt, good, content_hash(good)));
    // A short imported user query survives: it is the user's question, not screen noise.
    sql("INSERT INTO session_snapshots (tmux_session_name, machine_id, content, content_hash, captured_at, kind) "
        "VALUES ('agent', 'local', 'fix it', 'uq_x', 1, 'user_query')");

    auto first = cleanup_existing();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->scanned, 5);
    EXPECT_EQ(first->deleted, 1);
    EXPECT_EQ(first->rewritten, 1);
    EXPECT_EQ(first->unchanged, 3);
    EXPECT_EQ(first->deduped, 1);  // the rewritten row now equals the later clean one

    auto second = cleanup_existing();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scanned, 3);
    EXPECT_EQ(second->deleted + second->rewritten + second->deduped, 0);

    auto conn = session_log::shared_ro();
    auto uq = conn->query_int("SELECT COUNT(*) FROM session_snapshots WHERE kind = 'user_query'");
    EXPECT_EQ(**uq, 1);
}

TEST_F(SnapshotStore, UserQueriesAreImportedOnceFromEverySource) {
    sql("INSERT INTO conversation_events (tmux_name, machine_id, kind, source, content, timestamp) VALUES "
        "('s1', 'far', 'submit', 'user', 'go', 10), ('s1', 'local', 'submit', 'user', '   ', 11), "
        "('s1', 'local', 'submit', 'user', NULL, 12), ('s1', 'local', 'mesh_in', 'x', 'not a query', 13)");
    sql("INSERT INTO operator_conversations (role, content, created_at) VALUES ('user', 'what runs now?', 20), "
        "('assistant', 'nothing', 21)");
    const auto folder = paths::home() / ".claude" / "projects" / "-Users-me-code-site";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.jsonl")
        << R"({"type":"user","message":{"content":"  please fix the failing parser test  "},"timestamp":"2024-03-01T00:00:00Z"})"
        << "\n"
        << R"({"type":"user","message":{"content":[{"type":"text","text":"an array is not a query"}]}})"
        << "\n"
        << R"({"type":"user","message":{"content":"ok thanks"}})"
        << "\n"
        << R"({"type":"user","message":{"content":"<system-reminder>remember things</system-reminder>"}})"
        << "\n"
        << R"({"type":"assistant","message":{"content":"an answer is not a query"}})"
        << "\n"
        << "{not json\n"
        << R"({"type":"user","message":{"content":"a query without its time stamp"}})"
        << "\r\n";
    std::ofstream(folder / "notes.txt") << R"({"type":"user","message":{"content":"not a transcript file"}})";

    auto first = import_user_queries();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->inserted, 4);
    EXPECT_EQ(first->scanned, 3 + 1 + 2);
    auto again = import_user_queries();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->inserted, 0);
    EXPECT_EQ(again->scanned, first->scanned);

    auto conn = session_log::shared_ro();
    auto row = conn->query_text(
        "SELECT tmux_session_name || '|' || machine_id || '|' || content_hash || '|' || "
        "CAST(captured_at AS INTEGER) FROM session_snapshots WHERE content = ?1",
        std::string("please fix the failing parser test"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row, "claude-code/site|local|" + user_query_hash("please fix the failing parser test") + "|1709251200");
    auto op = conn->query_text("SELECT tmux_session_name FROM session_snapshots WHERE content = 'what runs now?'");
    EXPECT_EQ(**op, "operator");
    auto far = conn->query_text("SELECT machine_id FROM session_snapshots WHERE content = 'go'");
    EXPECT_EQ(**far, "far");
}

}  // namespace
