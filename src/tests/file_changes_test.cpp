#include "file_changes/file_changes.h"

#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "registry_fixture.h"
#include "session_log/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brek;
using namespace brek::file_changes;
using nlohmann::json;

namespace {

TEST(FileChangesPatch, AddUpdateMoveDeleteInPatchOrder) {
    const std::string patch =
        "junk before\n"
        "*** Begin Patch\n"
        "*** Add File: src/new.txt\n"
        "+one\n+two\n+three\n"
        "*** Update File: src/a.cpp\n"
        "*** Move to: src/b.cpp\n"
        "@@ int main() {\n"
        " keep\n-old\n+new\n"
        "@@ second hunk\n"
        "-x\n"
        "*** End of File\n"
        "*** Delete File: gone.txt\n"
        "*** Update File: ../../etc/x\n"
        "@@\n+owned\n"
        "*** End Patch";
    const auto changes = from_apply_patch(patch);
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0], (FileChange{"src/new.txt", "add", "@@ @@\n+one\n+two\n+three\n", 3, 0, false}));
    EXPECT_EQ(changes[1], (FileChange{"src/b.cpp", "update", "@@ @@\n keep\n-old\n+new\n@@ @@\n-x\n", 1, 2, false}));
    EXPECT_EQ(changes[2], (FileChange{"gone.txt", "delete", "", 0, 0, false}));
    // A path that leaves the project is recorded as the agent wrote it; nothing here opens it.
    EXPECT_EQ(changes[3].path, "../../etc/x");
}

TEST(FileChangesPatch, EscapedPatchInsideShellArguments) {
    const std::string args =
        R"({"command":["apply_patch","*** Begin Patch\n*** Add File: a.txt\n+x\ty\r\n+\"q\"\n*** End Patch"]})";
    // In the arguments' JSON text the patch's line feeds are still backslash-n pairs.
    auto patch = patch_text(args);
    ASSERT_TRUE(patch);
    const auto changes = from_apply_patch(*patch);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].diff, "@@ @@\n+x\ty\n+\"q\"\n");
    EXPECT_FALSE(patch_text("*** Begin Patch\n*** Add File: a\n+x\n"));
    EXPECT_FALSE(patch_text("nothing"));

    const json line = {{"type", "response_item"},
                       {"payload", {{"type", "function_call"}, {"name", "shell"}, {"arguments", args}}}};
    EXPECT_EQ(from_codex_line(line).size(), 1u);
    const json custom = {{"type", "response_item"},
                         {"payload", {{"type", "custom_tool_call"}, {"input", *patch}}}};
    EXPECT_EQ(from_codex_line(custom).size(), 1u);
    EXPECT_TRUE(from_codex_line({{"type", "event_msg"}, {"payload", line["payload"]}}).empty());
}

TEST(FileChangesCounted, LongDiffCutOnCharacterBoundaryCountsWhole) {
    std::string diff;
    while (diff.size() < 70000) diff += "+\xC3\xA9\xC3\xA9\xC3\xA9 line\n-old\n";
    const auto c = counted("p", "update", diff);
    EXPECT_TRUE(c.truncated);
    EXPECT_LE(c.diff.size(), kMaxDiffBytes);
    EXPECT_TRUE(diff.starts_with(c.diff));
    EXPECT_NE(static_cast<unsigned char>(diff[c.diff.size()]) & 0xC0, 0x80u);  // cut before a whole character
    size_t plus = 0;
    for (size_t i = 0; i < diff.size(); i = diff.find('\n', i) + 1) plus += diff[i] == '+';
    EXPECT_EQ(c.adds, plus);
    EXPECT_EQ(c.dels, plus);
    EXPECT_FALSE(counted("p", "add", "+x\n").truncated);
}

TEST(FileChangesClaude, CreatesEditsStagedAndBashDiffs) {
    const auto create = from_claude_line(json::parse(
        R"({"toolUseResult":{"type":"create","filePath":"/p/n.txt","content":"a\nb\nc\n"}})"));
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0], (FileChange{"/p/n.txt", "add", "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", 3, 0, false}));

    const json edit = json::parse(R"({"toolUseResult":{"filePath":"/p/a.cpp","structuredPatch":[
        {"oldLines":2,"newStart":4,"newLines":2,"lines":[" k","-o","+n",7]},
        {"oldStart":9.5,"oldLines":1,"newStart":9,"newLines":1,"lines":["-z","+y"]}]}})");
    const auto e = from_claude_line(edit);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].diff, "@@ -0,2 +4,2 @@\n k\n-o\n+n\n@@ -0,1 +9,1 @@\n-z\n+y\n");
    EXPECT_EQ(e[0].op, "update");

    json staged = edit;
    staged["toolUseResult"]["staged"] = true;
    EXPECT_TRUE(from_claude_line(staged).empty());

    const auto bash = from_claude_line(json::parse(R"({"toolUseResult":{"bashEditDiff":{"files":[
        {"filePath":"a","hunks":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-a","+b"]}]},
        {"filePath":"b","hunks":[]},{"hunks":[{}]}]}}})"));
    ASSERT_EQ(bash.size(), 1u);
    EXPECT_EQ(bash[0].path, "a");
    EXPECT_TRUE(from_claude_line(json::parse(R"({"toolUseResult":"Error: denied"})")).empty());
}

TEST(FileChangesSummary, SumsPerPathLatestFirstAndPayloadRoundTrip) {
    const FileChange a1{"a", "add", "+1\n", 1, 0, false}, a2{"a", "update", "-1\n+2\n", 1, 1, false},
        a3{"a", "delete", "-2\n", 0, 1, false}, b{"b", "update", "+b\n", 1, 0, false};
    const auto s = summarize({{10, a1}, {20, b}, {25, a2}, {30, a3}});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].path, "a");
    EXPECT_EQ(s[0].op, "delete");
    EXPECT_EQ(s[0].changes, 3u);
    EXPECT_EQ(s[0].adds, 2u);
    EXPECT_EQ(s[0].dels, 2u);
    EXPECT_EQ(s[0].diff, "+1\n-1\n+2\n-2\n");
    EXPECT_EQ(s[0].last_ts, 30);
    EXPECT_EQ(summarize({{30, a1}, {50, b}})[0].path, "b");

    EXPECT_EQ(to_json(a1).value(), R"({"path":"a","op":"add","adds":1,"dels":0,"diff":"+1\n","truncated":false})");
    EXPECT_EQ(from_json(*to_json(a2)), a2);
    EXPECT_EQ(from_json(R"({"path":"a","op":"add","adds":1,"dels":0,"diff":""})")->truncated, false);
    EXPECT_FALSE(from_json(R"({"path":"a","op":"add","adds":1,"dels":0})"));
    EXPECT_FALSE(from_json(R"({"path":"a","op":"add","adds":-1,"dels":0,"diff":""})"));
}

class FileChangesSession : public brek::testing::RegistryTest {};

TEST_F(FileChangesSession, AnswerAndCountFromStoredEvents) {
    auto id = session_log::insert_tmux_session("eng-1", "local", std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    EXPECT_EQ(changes_json(*id), std::nullopt);  // not mirrored: no central-stream session
    EXPECT_EQ(changed_file_count(*id), 0);
    central_stream::mirror_session(*id);
    const auto cs = central_stream::cs_session_id_for(*id);
    ASSERT_TRUE(cs);
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw);
        std::vector<central_stream::NewRow> rows;
        auto put = [&](double ts, const std::string& payload, const std::string& key) {
            central_stream::EventIn e{*cs, "eng-1", "local", "file_change", ts, "transcript", payload, key};
            ASSERT_TRUE(central_stream::insert_event(**rw, e, rows));
        };
        put(10, *to_json({"a", "add", "+1\n", 1, 0, false}), "k1");
        put(20, *to_json({"b", "update", "+b\n", 1, 0, false}), "k2");
        put(15, *to_json({"a", "update", "+2\n", 1, 0, false}), "k3");
        put(30, R"({"path":"broken"})", "k4");
    }
    EXPECT_EQ(changed_file_count(*id), 3);  // the broken payload's path still counts as a path
    const auto answer = json::parse(changes_json(*id).value());
    ASSERT_EQ(answer["files"].size(), 2u);
    EXPECT_EQ(answer["files"][0]["path"], "b");
    EXPECT_EQ(answer["files"][1]["changes"], 2);
    EXPECT_EQ(answer["files"][1]["diff"], "+1\n+2\n");
    EXPECT_EQ(answer["files"][1]["last_ts"], 15.0);
}

}  // namespace
