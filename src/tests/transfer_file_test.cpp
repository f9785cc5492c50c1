#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "tests/remote_world.h"
#include "tests/support/transfer_relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The app's callback as a script: the answer it gives (none: a null answer) and the payloads it saw.
std::mutex g_mutex;
std::optional<std::string> g_answer;
std::vector<std::string> g_payloads;

char* scripted(const char* action, const char* payload) {
    std::lock_guard lock(g_mutex);
    g_payloads.push_back(std::string(action) + " " + payload);
    return g_answer ? ::strdup(g_answer->c_str()) : nullptr;
}

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b4b0b822cd15d6c15b0f00a08";

class TransferFile : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        std::lock_guard lock(g_mutex);
        g_answer.reset();
        g_payloads.clear();
        auto id = session_log::insert_tmux_session("eng-1", "local", "shop", "/srv/shop");
        ASSERT_TRUE(id);
        m_caller = *id;
        m_file = m_dir / "notes.txt";
        std::ofstream(m_file) << "test";
    }
    // A call as the front door hands it on (proven), or as another Mac relayed it.
    std::pair<bool, std::string> call(json arguments, std::string origin = {}) {
        mcp_handler::RequestSource door;
        if (origin.empty()) {
            door.proven = true;
            arguments["from_session_id"] = m_caller;
        } else {
            arguments["origin_machine"] = origin;
        }
        const json out = mcp_handler::handle_tools_call(
            json(1), {{"name", "brek_transfer_file"}, {"arguments", arguments}}, door)["result"];
        return {!out.value("isError", false), out["content"][0]["text"].get<std::string>()};
    }
    json copy_to(const std::string& to_path) {
        return {{"from_path", m_file.string()}, {"to_machine", "devbox"}, {"to_path", to_path}};
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(g_mutex);
        return g_payloads;
    }
    void answer(std::optional<std::string> a) {
        std::lock_guard lock(g_mutex);
        g_answer = std::move(a);
    }
    int64_t m_caller = 0;
    fs::path m_file;
};

std::string check_text(uint64_t size, const std::string& digest) {
    return fmt::format("{}\n{}  /x\n", size, digest);
}

}  // namespace

TEST_F(TransferFile, ArgumentsAreRefusedBeforeAnyCopy) {
    mcp_handler::register_callback(mcp_handler::FILE_TRANSFER_FN, scripted);
    const std::string from = m_file.string();
    const std::string no_from = "missing 'from_path' (or 'job' to read a copy still running)";
    const std::vector<std::pair<json, std::string>> cases{
        {json::object(), no_from},
        {{{"job", 7.5}}, no_from},
        {{{"job", -7}}, no_from},
        {{{"job", "7a"}}, no_from},
        {{{"from_path", from}}, "missing 'to_path'"},
        {{{"from_path", from}, {"to_path", "/x"}}, "missing 'to_machine' (the destination machine ID)"},
        {{{"from_path", ""}, {"to_path", "/x"}, {"from_machine", "devbox"}, {"to_machine", "local"}},
         "paths must be non-empty"},
        {{{"from_path", "/a"}, {"to_path", std::string("/x\0y", 4)}, {"from_machine", "a"}, {"to_machine", "b"}},
         "nul byte found in provided data at position: 2"},
    };
    for (const auto& [args, error] : cases) {
        auto [ok, text] = call(args);
        EXPECT_FALSE(ok) << args.dump();
        EXPECT_EQ(text, error) << args.dump();
    }
    EXPECT_TRUE(payloads().empty());
}

TEST_F(TransferFile, OnlyMatchingSizeAndDigestOnBothEndsIsSuccess) {
    mcp_handler::register_callback(mcp_handler::FILE_TRANSFER_FN, scripted);
    const std::string good = check_text(4, kDigest);
    struct Case {
        std::optional<std::string> answer;
        bool ok;
        std::string text;  // the start of the reply
    };
    const std::vector<Case> cases{
        {json{{"ok", true}, {"source_check", good}, {"dest_check", "4\r\n" + kDigest + "  /x\r\n"}}.dump(), true,
         "File transferred to devbox:/srv/x (4 bytes, SHA-256 9f86d081884c on both ends) in "},
        // Digests that differ only in letter case are the same digest.
        {json{{"ok", true},
              {"final_path", "/srv/y"},
              {"source_check", good},
              {"dest_check", check_text(4, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B4B0B822CD15D6C15B0F00A08")}}
             .dump(),
         true, "File transferred to devbox:/srv/y (4 bytes, SHA-256 9f86d081884c on both ends)"},
        {json{{"ok", "true"}, {"error", "disk full"}}.dump(), false, "file transfer failed: disk full (job "},
        {json{{"ok", false}}.dump(), false, "file transfer failed: unknown error (job "},
        {std::nullopt, false, "file transfer failed: unknown error (job "},
        {"not json", false, "invalid file-transfer response: "},
        {json{{"ok", true}, {"source_check", "4\n"}, {"dest_check", good}}.dump(), false,
         "file copied to devbox:/srv/x but the source could not be read back to check it (job "},
        {json{{"ok", true}, {"source_check", good}}.dump(), false,
         "file transfer to devbox:/srv/x is not confirmed: the copy finished but the file could not be read back on "
         "the destination"},
        {json{{"ok", true}, {"source_check", good}, {"dest_check", check_text(5, kDigest)}}.dump(), false,
         "file transfer to devbox:/srv/x is not confirmed: the copy is 5 bytes on the destination, 4 here"},
        {json{{"ok", true}, {"source_check", good}, {"dest_check", check_text(4, std::string(64, 'a'))}}.dump(), false,
         "file transfer to devbox:/srv/x is not confirmed: the copy's SHA-256 differs (aaaaaaaaaaaa on the "
         "destination, 9f86d081884c here)"},
    };
    for (const auto& c : cases) {
        answer(c.answer);
        auto [ok, text] = call(copy_to("/srv/x"));
        EXPECT_EQ(ok, c.ok) << text;
        EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
    answer("not json");
    EXPECT_NE(call(copy_to("/srv/x")).second.find("(raw: not json)"), std::string::npos);

    // The job the app gets: compact, in key order, naming the proven caller.
    const auto seen = payloads();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(),
              fmt::format("transfer {{\"from_machine\":\"local\",\"from_path\":\"{}\",\"requester\":\"eng-1\","
                          "\"requester_id\":{},\"to_machine\":\"devbox\",\"to_path\":\"/srv/x\"}}",
                          fs::canonical(m_file).string(), m_caller));
}

TEST_F(TransferFile, AFinishedCopyIsReadAgainByItsJobNumber) {
    auto [ok, none] = call(copy_to("/srv/z"));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(none.starts_with("file transfer not available (callback not registered — is the app running?) (job "))
        << none;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(none, m, std::regex(R"(\(job (\d+), after)")));
    const std::string job = m[1];
    for (const json& j : {json(" " + job + " "), json("+" + job), json(std::stoull(job))}) {
        auto [again_ok, again] = call({{"job", j}});
        EXPECT_FALSE(again_ok);
        EXPECT_EQ(again, none) << j.dump();
    }
    EXPECT_EQ(call({{"job", "99999999"}}).second,
              "no transfer job 99999999 (jobs are kept until the app quits; the last 64 finished)");
}

TEST_F(TransferFile, EndsOnThisComputerMustBeReadableAndNoCredentialStore) {
    mcp_handler::register_callback(mcp_handler::FILE_TRANSFER_FN, scripted);
    answer(json{{"ok", false}}.dump());
    fs::create_directories(m_dir / ".ssh");
    std::ofstream(m_dir / ".ssh" / "id_ed25519") << "key";
    fs::create_directories(m_dir / ".brek");
    std::ofstream(m_dir / ".env") << "TOKEN=1";
    fs::create_symlink("/etc", m_dir / "etc-link");
    const std::string home = fs::canonical(m_dir).string();
    const std::vector<std::pair<json, std::string>> refused{
        {{{"from_path", "~/.ssh/id_ed25519"}, {"to_machine", "devbox"}, {"to_path", "/x"}},
         "refusing to read under '.ssh' (credential store)"},
        {{{"from_path", "~/.env"}, {"to_machine", "devbox"}, {"to_path", "/x"}},
         "refusing to read under '.env' (credential store)"},
        {{{"from_path", "~/etc-link/hostname"}, {"to_machine", "devbox"}, {"to_path", "/x"}},
         "/etc/hostname is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)"},
        {{{"from_machine", "devbox"}, {"from_path", "/x"}, {"to_machine", "host"}, {"to_path", "~/.brek/keys"}},
         fmt::format("refusing to write under {}/.brek (Brek's own state)", home)},
        // Folders that do not exist yet cannot hide a way out.
        {{{"from_machine", "devbox"},
          {"from_path", "/x"},
          {"to_machine", "local"},
          {"to_path", "~/new/../../../etc/x"}},
         fmt::format("cannot open {}/new/../../../etc/x: a path that does not exist yet may not hold . or ..",
                     m_dir.string())},
        {{{"from_machine", "devbox"}, {"from_path", "/x"}, {"to_machine", "local"}, {"to_path", "relative/x"}},
         "path must be absolute (or start with ~): relative/x"},
    };
    for (const auto& [args, error] : refused) {
        auto [ok, text] = call(args);
        EXPECT_FALSE(ok) << args.dump();
        EXPECT_EQ(text, error) << args.dump();
    }
    EXPECT_TRUE(payloads().empty());

    // A call relayed from another Mac may copy between other machines, never to or from this one.
    for (const auto& [from, to] : {std::pair{"local", "devbox"}, std::pair{"devbox", "host"}}) {
        auto [ok, text] = call({{"from_machine", from},
                                {"from_path", m_file.string()},
                                {"to_machine", to},
                                {"to_path", (m_dir / "in.txt").string()}},
                               "studio");
        EXPECT_FALSE(ok);
        EXPECT_EQ(text,
                  "transfer_file: a call relayed from 'studio' may not take or place files on this computer; ask "
                  "an agent on this Mac to make the copy.");
    }
    EXPECT_TRUE(payloads().empty());
    auto [ok, text] =
        call({{"from_machine", "devbox"}, {"from_path", "/a"}, {"to_machine", "cloud"}, {"to_path", "/b"}}, "studio");
    EXPECT_TRUE(text.starts_with("file transfer failed: unknown error (job ")) << text;
    ASSERT_EQ(payloads().size(), 1u);
    EXPECT_NE(payloads()[0].find(R"("requester":"unknown","requester_id":null)"), std::string::npos) << payloads()[0];
}

TEST_F(TransferFile, CopiesToAndFromAMachineOverSshWithProof) {
    brek::testing::RemoteWorld w;
    if (!w.ready()) GTEST_SKIP() << "sshd cannot start here";
    brek::testing::transfer_relay() = {w.sup.get(), "m"};
    mcp_handler::register_callback(mcp_handler::FILE_TRANSFER_FN, brek::testing::relay_transfer);
    // HOME is now the world's folder; the source lies in it.
    const fs::path source = w.tmp.path() / "report.bin";
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(source, std::ios::binary) << bytes;
    const fs::path there = w.remote_home / "report.bin";

    auto [ok, text] = call({{"from_path", source.string()}, {"to_machine", "m"}, {"to_path", there.string()}});
    EXPECT_TRUE(ok) << text;
    EXPECT_TRUE(text.starts_with(fmt::format("File transferred to m:{} (300000 bytes, SHA-256 ", there.string())))
        << text;
    EXPECT_EQ(brek::testing::read_text_file(there), bytes);

    const fs::path back = w.tmp.path() / "back.bin";
    auto [back_ok, back_text] = call(
        {{"from_machine", "m"}, {"from_path", there.string()}, {"to_machine", "local"}, {"to_path", back.string()}});
    EXPECT_TRUE(back_ok) << back_text;
    EXPECT_EQ(brek::testing::read_text_file(back), bytes);

    // A source that is not there: the relay's own failure, nothing placed.
    auto [gone_ok, gone] = call({{"from_machine", "m"},
                                 {"from_path", (w.remote_home / "absent").string()},
                                 {"to_machine", "local"},
                                 {"to_path", (w.tmp.path() / "absent").string()}});
    EXPECT_FALSE(gone_ok);
    EXPECT_TRUE(gone.starts_with("file transfer failed: ")) << gone;
    EXPECT_FALSE(fs::exists(w.tmp.path() / "absent"));
    brek::testing::transfer_relay() = {};
}
