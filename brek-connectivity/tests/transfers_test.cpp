#include "supervisor/transfers.h"
#include "supervisor/supervisor.h"

#include "remote_world.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace brek;
using namespace brek::supervisor;
using namespace std::chrono_literals;
using brek::testing::in;
using brek::testing::kNever;
using brek::testing::read_text_file;
using brek::testing::RemoteWorld;
using transfers::TransferDirection;
using transfers::TransferSpec;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Kills the ssh masters this test's supervisor started (found by the test's
// own state folder in their command line).
int kill_masters_of(const fs::path& state) {
    int killed = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_text_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(state.string()) != std::string::npos && cmdline.find("ControlMaster=yes") != std::string::npos) {
            ::kill(std::stoi(name), SIGKILL);
            ++killed;
        }
    }
    return killed;
}

}  // namespace

TEST(TransferTools, QuotingAndPathScripts) {
    EXPECT_EQ(transfers::batch_path(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(transfers::remote_path_script("~/notes.txt"), transfers::remote_path_script("notes.txt"));
    EXPECT_EQ(transfers::remote_path_script("/tmp/x"), R"(p='/tmp/x'; case "$p" in /*) ;; *) p="$HOME/$p" ;; esac; )");
    auto name = transfers::random_name();
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 15 + 32);
    EXPECT_TRUE(name->starts_with(".brek-transfer-"));
}

TEST(TransferTools, ValidationRefusesUnclearAndEscapingPaths) {
    struct Case {
        std::string local, remote, error;
    };
    const std::vector<Case> cases{
        {"/tmp/dir/", "x", "transfer requires an explicit file path without control characters"},
        {"/tmp/x", "a\tb", "transfer requires an explicit file path without control characters"},
        {"/tmp/x", "dir/..", "transfer requires an explicit file path without control characters"},
        {"tmp/x", "x", "local transfer path must be absolute"},
        {"/tmp/x", "~other/notes.txt", "only ~/ is supported for remote home expansion"},
        {"/tmp/x", "~/../../etc/passwd", "transfer path must not contain . or .. components"},
        {"/tmp/a/../../etc/x", "x", "transfer path must not contain . or .. components"},
    };
    for (const auto& c : cases) {
        TransferSpec spec{c.local, c.remote, TransferDirection::upload, false};
        auto r = spec.validate();
        ASSERT_FALSE(r) << c.local << " " << c.remote;
        EXPECT_EQ(r.error().message, c.error) << c.local << " " << c.remote;
    }
    EXPECT_TRUE((TransferSpec{"/tmp/x", "~/notes.txt", TransferDirection::download, false}.validate()));
}

TEST(TransferTools, SnapshotsNoticeChangesAndBudgets) {
    brek::testing::TempDir tmp;
    const fs::path src = tmp.path() / "src";
    write(src, "hello");
    ::chmod(src.c_str(), 0640);
    {
        auto stage = transfers::Stage::create(tmp.path());
        ASSERT_TRUE(stage);
        auto snap = transfers::snapshot(src, *stage, in(5s), kNever);
        ASSERT_TRUE(snap) << snap.error().message;
        EXPECT_EQ(snap->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
        EXPECT_EQ(snap->size, 5u);
        EXPECT_EQ(snap->mode, 0640u);
        EXPECT_EQ(read_text_file(stage->payload), "hello");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // only src is left

    auto stage = transfers::Stage::create(tmp.path());
    EXPECT_EQ(transfers::snapshot_limited(src, *stage, 4, in(5s), kNever).error().message, "file exceeds staging budget");
    std::atomic<bool> cancelled{true};
    EXPECT_EQ(transfers::digest_file(src, in(5s), cancelled).error().message, "transfer cancelled");
    EXPECT_EQ(transfers::digest_file(tmp.path(), in(5s), kNever).error().message,
              "transfer supports regular files up to 1 GiB");

    // A file that grows while it is read is refused.
    const fs::path growing = tmp.path() / "growing";
    write(growing, std::string(8 << 20, 'a'));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::app);
        while (!stop) {
            out << "more" << std::flush;
            std::this_thread::sleep_for(1ms);
        }
    });
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        auto d = transfers::digest_file(growing, in(5s), kNever);
        refused = !d && d.error().message == "transfer file changed while reading";
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(refused);
}

TEST(TransferTools, SftpTranslatesOnlySupervisedOptions) {
    brek::testing::TempDir tmp;
    ::setenv("HOME", tmp.path().c_str(), 1);
    auto sup = Supervisor::open(tmp.path() / "state");
    ASSERT_TRUE(sup);
    ConnectionPlan plan{"m", "r", Endpoint{"::1", 22}, "/tmp/cp", {"-J", "jump", "u@::1"}};
    EXPECT_EQ((*sup)->sftp(plan, "", in(5s), kNever).error().message, "unsupported supervised SFTP option");
    plan.ssh_args = {"-S", "/x", "u@host"};
    EXPECT_EQ((*sup)->sftp(plan, "", in(5s), kNever).error().message, "invalid SFTP target");
    plan.control_path.reset();
    EXPECT_EQ((*sup)->sftp(plan, "", in(5s), kNever).error().message, "missing SFTP control path");
    plan.control_path = "/x";
    plan.endpoint.reset();
    EXPECT_EQ((*sup)->sftp(plan, "", in(5s), kNever).error().message, "missing SFTP endpoint");
}

TEST(Transfer, UploadAndDownloadAreVerifiedAndReplaceWhole) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    w.sup->set_guard_executable(fs::path(BREK_TEST_BREKD));
    const fs::path local = w.tmp.path() / "local.txt";
    write(local, "first version\n");
    ::chmod(local.c_str(), 0750);

    auto up = w.sup->transfer("m", {local.string(), "~/notes.txt", TransferDirection::upload, false}, w.revision, in(30s), kNever);
    ASSERT_TRUE(up) << up.error().message;
    const fs::path remote = w.remote_home / "notes.txt";
    EXPECT_EQ((*up)["path"], remote.string());
    EXPECT_EQ((*up)["bytes"], 14);
    EXPECT_EQ(up->dump().substr(0, 9), R"({"bytes":)");
    EXPECT_EQ(read_text_file(remote), "first version\n");
    EXPECT_EQ(fs::status(remote).permissions() & fs::perms::all, fs::perms(0750));
    // Nothing of the staging is left on either side.
    for (const auto& e : fs::directory_iterator(w.remote_home)) EXPECT_FALSE(e.path().filename().string().starts_with(".brek-transfer-"));
    EXPECT_TRUE(fs::is_empty(w.state / "transfers"));

    const fs::path back = w.tmp.path() / "down" / "deep" / "copy.txt";
    auto missing_parent = w.sup->transfer("m", {back.string(), "notes.txt", TransferDirection::download, false}, std::nullopt, in(30s), kNever);
    ASSERT_FALSE(missing_parent);
    auto down = w.sup->transfer("m", {back.string(), "notes.txt", TransferDirection::download, true}, std::nullopt, in(30s), kNever);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(read_text_file(back), "first version\n");
    EXPECT_EQ((*down)["sha256"], (*up)["sha256"]);

    auto no_parent = w.sup->transfer("m", {local.string(), (w.tmp.path() / "nowhere" / "x").string(), TransferDirection::upload, false},
                                     std::nullopt, in(30s), kNever);
    ASSERT_FALSE(no_parent);
    EXPECT_TRUE(no_parent.error().message.starts_with("transfer subprocess exit Some(1): ")) << no_parent.error().message;

    EXPECT_EQ(w.sup->transfer("m", {local.string(), "x", TransferDirection::upload, false}, std::string("stale"), in(5s), kNever)
                  .error()
                  .message,
              "transfer configuration changed before dispatch");
    auto missing = w.sup->transfer("m", {back.string(), "absent.txt", TransferDirection::download, false}, std::nullopt, in(30s), kNever);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("transfer subprocess exit Some(65)")) << missing.error().message;
    EXPECT_EQ(read_text_file(back), "first version\n");
}

TEST(Transfer, AConnectionKilledMidwayLeavesTheOldFileOrTheNewOne) {
    RemoteWorld w;
    ASSERT_TRUE(w.ready());
    const fs::path remote = w.remote_home / "big.bin";
    const fs::path local_new = w.tmp.path() / "new.bin";
    write(remote, std::string(1 << 20, 'o'));
    write(local_new, std::string(96 << 20, 'n'));

    const fs::path local_old = w.tmp.path() / "old.bin";
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> done{false};
        // The connection dies once the file is on its way: a partial staging payload exists.
        const fs::path watched = round == 0 ? w.remote_home : w.tmp.path();
        std::thread killer([&, watched] {
            while (!done) {
                bool partial = false;
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(watched, ec)) {
                    const fs::path payload = e.path() / "payload";
                    if (e.path().filename().string().starts_with(".brek-transfer-") && fs::file_size(payload, ec) > 0 && !ec)
                        partial = true;
                }
                if (partial && kill_masters_of(w.state) > 0) return;
                std::this_thread::sleep_for(1ms);
            }
        });
        if (round == 0) {
            auto up = w.sup->transfer("m", {local_new.string(), remote.string(), TransferDirection::upload, false},
                                      std::nullopt, in(30s), kNever);
            done = true;
            killer.join();
            RecordProperty("upload_outcome", up ? "completed" : up.error().message);
            const std::string now = read_text_file(remote);
            if (up) {
                EXPECT_EQ(now.size(), size_t(96) << 20);
            } else {
                EXPECT_EQ(now, std::string(1 << 20, 'o')) << up.error().message;
                EXPECT_NE(up.error().message.find("; staging path "), std::string::npos);
            }
        } else {
            write(local_old, "old local");
            write(remote, std::string(96 << 20, 'r'));
            auto down = w.sup->transfer("m", {local_old.string(), remote.string(), TransferDirection::download, false},
                                        std::nullopt, in(30s), kNever);
            done = true;
            killer.join();
            RecordProperty("download_outcome", down ? "completed" : down.error().message);
            const std::string now = read_text_file(local_old);
            if (down) EXPECT_EQ(now.size(), size_t(96) << 20);
            else EXPECT_EQ(now, "old local") << down.error().message;
            for (const auto& e : fs::directory_iterator(w.tmp.path()))
                EXPECT_FALSE(e.path().filename().string().starts_with(".brek-transfer-"));
        }
    }
}
