// The daemon as its users see it: a separate serving process, one-shot clients,
// a crash in the middle of a burst, and the command line's refusals.
#include "channel_client/channel_client.h"
#include "ipc/client.h"
#include "local_context.h"
#include "local_envelope.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

using namespace brek;
using namespace std::chrono_literals;
using json = nlohmann::json;
using brek::testing::TempDir;

namespace {

#ifdef BREK_TEST_BREKD
const char* kBrekd = BREK_TEST_BREKD;
#else
const char* kBrekd = "brekd";
#endif

process::Output brekd(const std::vector<std::string>& args, const std::filesystem::path& home) {
    process::Command c(kBrekd);
    c.add_args(args);
    c.env("HOME", home.string());
    c.unset_env("BREK_NODE_STATE_DIR");
    c.unset_env("BREK_NODE_SOCKET");
    auto out = process::run(c, "", process::Deadline::after(30s), 1 << 20);
    EXPECT_TRUE(out) << out.error().text();
    return out.value_or(process::Output{});
}

// `brekd serve` as a child of the test.
class Daemon {
public:
    Daemon(const std::filesystem::path& home, const std::filesystem::path& state) : m_state(state) {
        std::vector<std::string> args = {kBrekd, "serve", "--state-dir", state.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string home_env = "HOME=" + home.string();
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("HOME=")) envp.push_back(*e);
        envp.push_back(const_cast<char*>(home_env.c_str()));
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, kBrekd, nullptr, nullptr, argv.data(), envp.data()), 0);
        const ipc::Client client(state / "node.sock");
        for (int i = 0; i < 500; ++i) {
            if (client.call(ipc::op::Health{}, 1s)) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "brekd never answered";
    }
    ~Daemon() {
        if (m_pid > 0) signal_and_wait(SIGKILL);
    }
    int signal_and_wait(int sig) {
        ::kill(m_pid, sig);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    ipc::Client client() const { return ipc::Client(m_state / "node.sock"); }

private:
    std::filesystem::path m_state;
    pid_t m_pid = -1;
};

ipc::Request local_run(const std::string& id, const std::string& script) {
    ipc::op::ExecuteLocal o;
    o.machine_id = "local";
    o.argv = {"/bin/sh", "-c", script};
    o.context = local_context::LocalContext::capture().value();
    ipc::Request r;
    r.id = id;
    r.deadline_ms = ipc::now_ms() + 20000;
    r.operation = std::move(o);
    return r;
}

std::map<std::string, int> count_lines(const std::filesystem::path& path) {
    std::map<std::string, int> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) ++out[line];
    return out;
}

}  // namespace

TEST(Brekd, ServeAnswersStatusFromAnotherProcessAndStopsOnSigterm) {
    TempDir tmp;
    const auto state = tmp.path() / "state";
    Daemon daemon(tmp.path(), state);
    const auto status = brekd({"status", "--state-dir", state.string()}, tmp.path());
    EXPECT_EQ(status.exit_code(), 0) << status.stderr_bytes;
    const auto report = json::parse(status.stdout_bytes);
    EXPECT_EQ(report["service"], "brekd");
    EXPECT_EQ(report["protocol_version"], 1);
    EXPECT_TRUE(status.stdout_bytes.starts_with("{\n  \"active_stream_leases\": 0,"));

    const auto probe = brekd({"probe", "--state-dir", state.string(), "--machine", "nowhere"}, tmp.path());
    EXPECT_EQ(probe.exit_code(), 1);
    EXPECT_TRUE(probe.stderr_bytes.starts_with("brekd: unknown machine")) << probe.stderr_bytes;

    const auto started = std::chrono::steady_clock::now();
    const int code = daemon.signal_and_wait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(std::filesystem::exists(state / "node.sock"));

    const auto gone = brekd({"status", "--state-dir", state.string()}, tmp.path());
    EXPECT_EQ(gone.exit_code(), 1);
    EXPECT_TRUE(gone.stderr_bytes.starts_with("brekd: connection service unavailable: ")) << gone.stderr_bytes;
}

// A volume too small for the pinned copy of the daemon: it still starts,
// guards its children with the executable it runs, says in health what is
// wrong (naming the file), and refuses new recorded work for want of room.
// Restarted on the same volume once it is full, it serves what is stored
// (health, receipts) and refuses new work naming node.db.
TEST(Brekd, StartsOnASmallOrFullVolumeAndSaysWhatIsWrong) {
    TempDir tmp;
    const auto volume = tmp.path() / "small";
    std::filesystem::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small volume here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    const auto state = volume / "state";
    Daemon daemon(tmp.path(), state);
    auto health = daemon.client().call(ipc::op::Health{}, 3s);
    ASSERT_TRUE(health) << health.error().message;
    const std::string storage = (*health)["storage_error"].is_string() ? (*health)["storage_error"].get<std::string>() : "";
    EXPECT_TRUE(storage.starts_with((state / "guard-runtime" / ".stage-").string())) << storage;
    EXPECT_NE(storage.find("No space left on device"), std::string::npos) << storage;
    EXPECT_TRUE((*health)["guard_executable"].get<std::string>().ends_with("/exe")) << (*health)["guard_executable"];
    auto refused = daemon.client().request(local_run(ipc::operation_id(), "echo ran"));
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->error.value_or(""), "insufficient storage headroom; operation not accepted or dispatched");

    auto e = brek::testing::local_envelope((*health)["node_id"].get<std::string>(), "m1");
    auto receipt = daemon.client().call(ipc::op::Enqueue{e}, 3s);
    ASSERT_TRUE(receipt) << receipt.error().message;
    ASSERT_EQ(daemon.signal_and_wait(SIGTERM), 0);
    {
        std::ofstream fill(volume / "fill", std::ios::binary);
        const std::string block(65536, 'x');
        while (fill.write(block.data(), block.size())) {}
    }
    Daemon full(tmp.path(), state);
    auto full_health = full.client().call(ipc::op::Health{}, 3s);
    ASSERT_TRUE(full_health) << full_health.error().message;
    const std::string full_storage =
        (*full_health)["storage_error"].is_string() ? (*full_health)["storage_error"].get<std::string>() : "";
    EXPECT_TRUE(full_storage.starts_with((state / "node.db").string() + ": ")) << full_storage;
    auto stored = full.client().call(ipc::op::Receipt{static_cast<uint64_t>((*receipt)["id"].get<int64_t>())}, 3s);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, *receipt);
    e.message_id = "m2";
    auto not_now = full.client().call(ipc::op::Enqueue{e}, 3s);
    ASSERT_FALSE(not_now);
    EXPECT_TRUE(not_now.error().message.starts_with("delivery storage: " + (state / "node.db").string()))
        << not_now.error().message;
    auto still_refused = full.client().request(local_run(ipc::operation_id(), "echo ran"));
    ASSERT_TRUE(still_refused) << still_refused.error().message;
    EXPECT_EQ(still_refused->error.value_or(""), "insufficient storage headroom; operation not accepted or dispatched");
}

TEST(Brekd, KilledMidBurstNeverRunsARequestTwice) {
    TempDir tmp;
    const auto state = tmp.path() / "state";
    const auto log = tmp.path() / "ran.log";
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) ids.push_back(ipc::operation_id());
    const auto script = [&](const std::string& id) {
        return "echo " + id + " >> " + log.string() + "; sleep 0.2; echo done";
    };

    std::map<std::string, std::string> first_answers;
    std::mutex answers_mutex;
    {
        auto daemon = std::make_unique<Daemon>(tmp.path(), state);
        std::atomic<size_t> next{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
                    auto r = daemon->client().request(local_run(ids[i], script(ids[i])));
                    std::lock_guard lock(answers_mutex);
                    first_answers[ids[i]] = r ? (r->result ? r->result->dump() : *r->error) : r.error().message;
                }
            });
        }
        // Let the burst get going, then pull the plug.
        while (count_lines(log).size() < 6) std::this_thread::sleep_for(5ms);
        daemon->signal_and_wait(SIGKILL);
        for (auto& s : senders) s.join();
    }

    Daemon restarted(tmp.path(), state);
    int replayed = 0, uncertain = 0, ran_now = 0;
    std::vector<std::string> certain;
    for (const auto& id : ids) {
        auto r = restarted.client().request(local_run(id, script(id)));
        ASSERT_TRUE(r) << r.error().message;
        if (r->error && r->error->starts_with("operation uncertain; full result not retained")) {
            ++uncertain;
            EXPECT_EQ(restarted.client().call(ipc::op::OperationStatus{id}, 3s).value()["state"], "uncertain");
        } else if (r->result && first_answers[id] == r->result->dump()) {
            ++replayed;
            certain.push_back(id);
        } else {
            ASSERT_TRUE(r->result) << id << ": " << r->error.value_or("");
            ++ran_now;
            certain.push_back(id);
        }
    }
    EXPECT_GT(replayed, 0);
    EXPECT_GT(uncertain + ran_now, 0);
    // Whatever the crash interrupted, no request's command ran twice; an uncertain one may not have run at all.
    const auto lines = count_lines(log);
    for (const auto& [id, times] : lines) EXPECT_EQ(times, 1) << id;
    for (const auto& id : certain) EXPECT_TRUE(lines.contains(id)) << id;
}

TEST(Brekd, CommandLineRefusals) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "usage: brekd serve|status|probe|import-ssh-identity"},
        {{"help"}, "usage: brekd serve|status|probe|import-ssh-identity"},
        {{"status", "--machine", "m"}, "unexpected option: --machine"},
        {{"probe", "--machine"}, "--machine requires a value"},
        {{"probe", "--machine", "--state-dir"}, "--machine requires a value"},
        {{"probe", "--state-dir", "/a", "--state-dir", "/b"}, "duplicate option: --state-dir"},
        {{"probe", "--state-dir", "/nonexistent"}, "--machine is required"},
        {{"import-ssh-identity", "--anchor", "h", "--port", "22"}, "--machine is required"},
        {{"import-ssh-identity", "--machine", "m", "--port", "22"}, "--anchor is required"},
        {{"import-ssh-identity", "--machine", "m", "--anchor", "h", "--port", "0"}, "--port must be 1..65535"},
        {{"import-ssh-identity", "--machine", "m", "--anchor", "h", "--port", "65536"}, "--port must be 1..65535"},
        {{"status", "--state-dir", "\xff"}, "command-line arguments must be UTF-8"},
        {{"__parent_guard", "x", "--", "true"}, "invalid guard descriptor"},
        {{"__parent_guard", "5", "true"}, "invalid guard arguments"},
        {{"channel", "--machine", "m"}, "channel requires -- followed by one remote command"},
        {{"channel", "--", "a", "b"}, "channel takes exactly one remote shell command after --"},
        {{"channel", "--machine", "--", "x"}, "--machine requires a value"},
        {{"channel", "--machine", "a", "--machine", "b", "--", "x"}, "duplicate channel option --machine"},
        {{"channel", "--color", "--", "x"}, "unknown channel option --color"},
        {{"channel", "--socket", "rel.sock", "--", "x"}, "node socket must be absolute"},
        {{"channel", "--socket", "/s", "--timeout-ms", "0", "--", "x"}, "invalid channel timeout"},
        {{"channel", "--socket", "/s", "--timeout-ms", "3600001", "--", "x"}, "invalid channel timeout"},
        {{"channel", "--socket", "/s", "--ready-timeout-ms", "120001", "--", "x"}, "invalid readiness timeout"},
    };
    for (const auto& c : cases) {
        const auto out = brekd(c.args, tmp.path());
        EXPECT_EQ(out.exit_code(), 1) << c.error;
        EXPECT_EQ(out.stderr_bytes, "brekd: " + c.error + "\n");
    }
    // A value of "-" is a value; --pty twice and a "+" sign are accepted (the missing service is what fails).
    const auto dash = brekd({"probe", "--state-dir", (tmp.path() / "none").string(), "--machine", "-"}, tmp.path());
    EXPECT_TRUE(dash.stderr_bytes.starts_with("brekd: connection service unavailable")) << dash.stderr_bytes;
    const auto pty = brekd({"channel", "--pty", "--pty", "--socket", (tmp.path() / "none.sock").string(),
                            "--timeout-ms", "+5000", "--machine", "m", "--", "true"},
                           tmp.path());
    EXPECT_TRUE(pty.stderr_bytes.starts_with("brekd: connection service unavailable")) << pty.stderr_bytes;
}

TEST(Channel, ReadinessReasonsAreShortAndStable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SSH reconnect backing off for 1234ms [request op1:1:abc]", "SSH reconnect backing off"},
        {"SSH reconnect backing off for 99ms until the route returns", "SSH reconnect backing off until the route returns"},
        {"IPC read deadline exceeded; result unconfirmed for request op1:5:x", "IPC read deadline exceeded; result unconfirmed"},
        {"tmux not ready [request ]", "tmux not ready"},
        {"tmux not ready [request ", "tmux not ready [request "},
        {"SSH reconnect backing off for soonms", "SSH reconnect backing off for soonms"},
        {"plain reason", "plain reason"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(channel_client::readiness_reason(in), out) << in;
}

TEST(Channel, RequiresTmuxReadinessFromTheServiceBeforeAnyProbe) {
    TempDir tmp;
    const auto state = tmp.path() / "state";
    Daemon daemon(tmp.path(), state);
    // "local" is configured but is not an SSH machine: the lease is refused and nothing is dispatched.
    const auto out = brekd({"channel", "--socket", (state / "node.sock").string(), "--machine", "ghost", "--", "true"},
                           tmp.path());
    EXPECT_EQ(out.stderr_bytes, "brekd: machine is not configured\n");
    const auto snapshot = brekd({"channel", "--socket", (state / "node.sock").string(), "--machine-json",
                                 R"({"id":"here","type":"local"})", "--", "true"},
                                tmp.path());
    EXPECT_EQ(snapshot.stderr_bytes, "brekd: channel requires an SSH machine\n");
}

TEST(Channel, StreamsOneRemoteCommandOverALeaseAndReleasesIt) {
    TempDir tmp;
    auto sshd = brek::testing::SshdFixture::start(tmp.path() / "sshd");
    ASSERT_TRUE(sshd);
    const auto state = tmp.path() / "state";
    Daemon daemon(tmp.path(), state);
    supervisor::MachineConfig m;
    m.id = "m";
    m.user = sshd->user();
    m.endpoints = {{"127.0.0.1", sshd->port()}};
    m.identity_file = sshd->client_key().string();
    auto configured = daemon.client().call(ipc::op::Configure{m}, 5s);
    ASSERT_TRUE(configured) << configured.error().message;
    const std::string revision = (*configured)["revision"];
    auto pinned =
        daemon.client().call(ipc::op::EnrollSshIdentity{"m", revision, {sshd->host_public_key()}}, 5s);
    ASSERT_TRUE(pinned) << pinned.error().message;

    const std::string socket = (state / "node.sock").string();
    const auto out = brekd({"channel", "--socket", socket, "--machine", "m", "--revision", revision, "--timeout-ms",
                            "20000", "--", "echo streamed; echo oops >&2; exit 3"},
                           tmp.path());
    EXPECT_EQ(out.exit_code(), 3) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, "streamed\n");
    EXPECT_NE(out.stderr_bytes.find("oops"), std::string::npos);
    // Without --revision the channel takes the machine's revision from the health report.
    const auto plain = brekd({"channel", "--socket", socket, "--machine", "m", "--", "printf ok"}, tmp.path());
    EXPECT_EQ(plain.exit_code(), 0) << plain.stderr_bytes;
    EXPECT_EQ(plain.stdout_bytes, "ok");
    EXPECT_EQ(daemon.client().call(ipc::op::Health{}, 3s).value()["active_stream_leases"], 0);

    const auto stale = brekd({"channel", "--socket", socket, "--machine", "m", "--revision", "old", "--", "true"},
                             tmp.path());
    EXPECT_EQ(stale.exit_code(), 1);
    EXPECT_EQ(stale.stdout_bytes, "");
}
