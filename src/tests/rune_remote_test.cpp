#include "rune/remote_folder.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "process.h"
#include "rune/indexing.h"
#include "rune_store/loaded.h"
#include "support/git_repo.h"
#include "support/standin_engine.h"
#include "support/temp_home.h"
#include "tests/sshd_fixture.h"
#include "vector_index/vector_index.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

namespace brek {
namespace {

namespace fs = std::filesystem;

// A gzip tar made by Python's tarfile from a small description, so each
// archive a remote machine could send is one line of the table below.
std::string archive(const std::string& entries) {
    const std::string program = R"PY(
import io, sys, tarfile
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
    for spec in sys.stdin.read().split(";"):
        if not spec:
            continue
        kind, name = spec.split(":", 1)
        info = tarfile.TarInfo(name)
        data = b"fn a() {}\n"
        if kind == "file":
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            continue
        info.type = {"link": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE, "dev": tarfile.CHRTYPE}[kind]
        info.linkname = "/etc/passwd"
        tar.addfile(info)
sys.stdout.buffer.write(buf.getvalue())
)PY";
    process::Command c("/usr/bin/python3");
    c.add_args({"-c", program});
    auto out = process::run(c, entries, process::Deadline::after(std::chrono::seconds(30)), 1 << 24);
    EXPECT_TRUE(out && out->success());
    return out ? out->stdout_bytes : std::string();
}

struct Unpacked {
    bool ok;
    std::string error;
};

Unpacked unpack(const fs::path& dest, const std::string& bytes) {
    process::Command c("/usr/bin/python3");
    c.add_args({"-c", rune::unpack_program(), dest.string()});
    auto out = process::run(c, bytes, process::Deadline::after(std::chrono::seconds(30)), 1 << 16);
    EXPECT_TRUE(out);
    return {out && out->success(), out ? out->stderr_bytes : std::string()};
}

TEST(RuneRemote, RecordedPathNamesTheMachine) {
    remote_machine::RemoteMachine m;
    m.machine_id = "studio";
    EXPECT_EQ(rune::remote_record_path(m, "/Users/me/src/app"), "ssh://studio/Users/me/src/app");
    m.machine_id.reset();
    EXPECT_EQ(rune::remote_record_path(m, "//Users/me/src/app"), "ssh://remote/Users/me/src/app");
}

TEST(RuneRemote, UnpackerRefusesUnsafeArchivesAndWritesNothingElse) {
    testing::TempHome home;
    struct Case {
        std::string entries, error;
    };
    const std::vector<Case> cases = {
        {"file:../x", "source snapshot rejected: unsafe snapshot path/count\n"},
        {"file:/etc/x", "source snapshot rejected: unsafe snapshot path/count\n"},
        {"file:a/../../x", "source snapshot rejected: unsafe snapshot path/count\n"},
        {"link:a", "source snapshot rejected: snapshot must contain bounded regular files only\n"},
        {"hard:a", "source snapshot rejected: snapshot must contain bounded regular files only\n"},
        {"dev:a", "source snapshot rejected: snapshot must contain bounded regular files only\n"},
        {"file:a.rs;file:./a.rs", "source snapshot rejected: duplicate snapshot path\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        const auto dest = home.path() / ("d" + std::to_string(n++));
        fs::create_directory(dest);
        ::chmod(dest.c_str(), 0700);
        const auto r = unpack(dest, archive(c.entries));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(fs::exists(home.path() / "x"));
    }

    const auto good = home.path() / "good";
    fs::create_directory(good);
    ::chmod(good.c_str(), 0700);
    ASSERT_TRUE(unpack(good, archive("file:src/a.rs;file:b.py")).ok);
    EXPECT_TRUE(fs::is_regular_file(good / "src" / "a.rs"));
    EXPECT_EQ(fs::status(good / "b.py").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The destination must be private, owned and empty.
    const auto open = home.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    EXPECT_EQ(unpack(open, archive("file:a.rs")).error,
              "source snapshot rejected: snapshot destination must be a private, owned, empty real directory\n");
    EXPECT_FALSE(unpack(good, archive("file:c.rs")).ok);  // no longer empty
    EXPECT_FALSE(unpack(home.path() / "missing", archive("file:a.rs")).ok);
}

TEST(RuneRemote, UnpackerRefusesTooManyEntries) {
    testing::TempHome home;
    std::string entries;
    for (int i = 0; i <= 20'000; ++i) entries += "file:f" + std::to_string(i) + ".rs;";
    const auto dest = home.path() / "d";
    fs::create_directory(dest);
    ::chmod(dest.c_str(), 0700);
    EXPECT_EQ(unpack(dest, archive(entries)).error, "source snapshot rejected: unsafe snapshot path/count\n");
}

class RuneRemoteSsh : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.start());
        std::string why;
        sshd = testing::SshdFixture::start(home.path() / "sshd", {}, &why);
        if (!sshd) GTEST_SKIP() << "sshd cannot start: " << why;
        fs::create_directories(home.path() / ".brek");
        std::ofstream(home.path() / ".brek" / "known_hosts") << sshd->known_hosts_lines({"127.0.0.1"});
        machine.host = "127.0.0.1";
        const passwd* pw = ::getpwuid(::getuid());
        machine.user = pw ? pw->pw_name : "root";
        machine.machine_id = "far";
        machine.port = sshd->port();
        machine.identity_file = sshd->client_key().string();
        tmp = home.path() / "tmp";
        fs::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        log::set_observer([this](log::Level, std::string_view, std::string_view m) {
            std::lock_guard lock(log_mutex);
            lines.emplace_back(m);
        });
    }
    void TearDown() override {
        log::set_observer({});
        ::unsetenv("TMPDIR");
    }
    bool logged_prefix(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(text); });
    }
    testing::TempHome home;
    testing::StandInEngine engine;
    std::optional<testing::SshdFixture> sshd;
    remote_machine::RemoteMachine machine;
    fs::path tmp;
    std::mutex log_mutex;
    std::vector<std::string> lines;
};

TEST_F(RuneRemoteSsh, SnapshotOverSshIsIndexedUnderTheRecordedPath) {
    // The "other machine" is this one over loopback; a quote in the folder
    // name shows the remote command's quoting.
    const auto remote = home.path() / "far" / "i'm";
    testing::init_repo(remote);
    testing::write_file(remote / "lib.rs", "pub fn remote_fn() {}\npub fn other_fn() { remote_fn() }\n");
    testing::write_file(remote / "target" / "gen.rs", "pub fn generated() {}\n");
    const std::string record = rune::remote_record_path(machine, remote.string());
    const int32_t n = rune::index_remote_inner(machine, remote.string(), "farapp", record);
    ASSERT_EQ(n, 2);
    auto store = rune::RuneStore::open_default();
    EXPECT_EQ(store->project_paths()->at("farapp"), record);
    EXPECT_TRUE(fs::is_empty(tmp));  // the snapshot is gone

    EXPECT_EQ(rune::index_remote_inner(machine, (home.path() / "nowhere").string(), "farapp", record), -1);
    EXPECT_TRUE(logged_prefix("rune: bounded source snapshot failed: source fetch failed: "));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(store->counts()->first, 2u);  // the failed pass touched nothing
}

}  // namespace
}  // namespace brek
