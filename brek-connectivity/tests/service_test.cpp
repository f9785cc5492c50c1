#include "ipc/client.h"
#include "ipc/service.h"
#include "local_context.h"
#include "local_envelope.h"

#include "sshd_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace brek;
using namespace std::chrono_literals;
using json = nlohmann::json;
using brek::testing::TempDir;

namespace {

process::Deadline soon() { return process::Deadline::after(5s); }

// A service bound in a temporary HOME and served on a thread of the test.
struct ServiceWorld {
    TempDir tmp;
    std::filesystem::path state;
    std::filesystem::path socket;
    std::atomic<bool> stop{false};
    std::shared_ptr<ipc::State> state_ref;
    std::thread runner;
    Result<void> outcome;

    ServiceWorld() {
        ::setenv("HOME", tmp.path().c_str(), 1);
        state = tmp.path() / "state";
        auto bound = ipc::Service::bind(state);
        EXPECT_TRUE(bound) << bound.error().message;
        if (!bound) return;
        socket = (*bound)->socket_path();
        state_ref = (*bound)->state();
        runner = std::thread([this, s = std::move(*bound)]() mutable { outcome = ipc::Service::run(std::move(s), stop); });
    }
    ~ServiceWorld() { shutdown(); }
    void shutdown() {
        stop.store(true);
        if (runner.joinable()) runner.join();
    }
    ipc::Client client() const { return ipc::Client(socket); }
};

// Sends raw bytes on a fresh connection and reads whatever comes back until the service closes.
std::string exchange_raw(const std::filesystem::path& socket, std::string_view bytes) {
    auto fd = ipc::connect(socket, soon());
    EXPECT_TRUE(fd);
    if (!fd) return "<no connection>";
    (void)::send(*fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(*fd, SHUT_WR);
    std::string got;
    auto body = ipc::receive_frame(*fd, soon());
    ::close(*fd);
    return body ? *body : "<closed: " + body.error().message + ">";
}

std::string framed(std::string_view body) {
    const auto len = static_cast<uint32_t>(body.size());
    std::string out{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return out + std::string(body);
}

ipc::Request local_run(const std::string& id, const std::string& script, bool read_only = false) {
    ipc::op::ExecuteLocal o;
    o.machine_id = "local";
    o.argv = {"/bin/sh", "-c", script};
    o.context = local_context::LocalContext::capture().value();
    o.read_only = read_only;
    ipc::Request r;
    r.id = id;
    r.deadline_ms = ipc::now_ms() + 10000;
    r.operation = std::move(o);
    return r;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Service, AnswersHealthOnAPrivateSocket) {
    ServiceWorld w;
    auto health = w.client().call(ipc::op::Health{}, 3s);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ((*health)["service"], "brekd");
    EXPECT_EQ((*health)["machines"][0]["machine_id"], "local");
    EXPECT_EQ((*health)["epoch"], w.state_ref->epoch);
    struct stat st {};
    ASSERT_EQ(::stat(w.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(w.state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    w.shutdown();
    EXPECT_TRUE(w.outcome);
    EXPECT_FALSE(std::filesystem::exists(w.socket));
}

// Running out of descriptors is a moment, not a reason to stop serving: the
// caller waits in the backlog until descriptors come back.
TEST(Service, KeepsServingWhenAcceptRunsOutOfDescriptors) {
    ServiceWorld w;
    ASSERT_TRUE(w.client().call(ipc::op::Health{}, 3s));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_now + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
    ::close(hogs.back());  // room for the caller's end only
    hogs.pop_back();
    auto caller = ipc::connect(w.socket, soon());
    ASSERT_TRUE(caller) << caller.error().message;
    std::this_thread::sleep_for(300ms);  // the service meets EMFILE meanwhile
    for (int fd : hogs) ::close(fd);
    ::close(*caller);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(std::filesystem::exists(w.socket));
    auto health = w.client().call(ipc::op::Health{}, 3s);
    EXPECT_TRUE(health) << health.error().message;
    w.shutdown();
    EXPECT_TRUE(w.outcome) << w.outcome.error().message;
}

TEST(Service, BadFramesAreDroppedAndTheServiceStaysUp) {
    ServiceWorld w;
    const std::string valid_tail = R"(,"deadline_ms":)" + std::to_string(ipc::now_ms() + 5000) + "}";
    struct Case {
        std::string bytes;
        std::string why;
    };
    const std::vector<Case> cases = {
        {std::string("\x00\xC0\x00\x01", 4), "length above the limit"},
        {std::string(4, '\0'), "zero length"},
        {framed("this is not json"), "not JSON"},
        {framed(R"({"version":1,"id":"a","id":"b","operation":{"type":"health"})" + valid_tail), "duplicate member"},
        {framed(R"({"version":1,"id":"a","operation":{"type":"self_destruct"})" + valid_tail), "unknown operation"},
        {std::string("\x00\x00", 2), "half a prefix"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange_raw(w.socket, c.bytes), "<closed: IPC connection closed>") << c.why;
    }
    auto health = w.client().call(ipc::op::Health{}, 3s);
    EXPECT_TRUE(health) << health.error().message;
}

TEST(Service, EnvelopeChecksAnswerWithTheirTexts) {
    ServiceWorld w;
    const uint64_t now = ipc::now_ms();
    struct Case {
        uint32_t version;
        std::string id;
        uint64_t deadline;
        std::string error;
    };
    const std::vector<Case> cases = {
        {2, "x", now + 5000, "unsupported protocol version"},
        {1, "", now + 5000, "invalid request ID"},
        {1, std::string(257, 'i'), now + 5000, "invalid request ID"},
        {1, "x", now + 3600000 + 60000, "request deadline exceeds one hour"},
        {1, "x", now - 1, "request deadline exceeded"},
    };
    for (const auto& c : cases) {
        ipc::Request r{c.version, c.id, c.deadline, ipc::op::Health{}};
        auto fd = ipc::connect(w.socket, soon()).value();
        ASSERT_TRUE(ipc::send_frame(fd, ipc::encode_request(r).value(), soon()));
        auto body = ipc::receive_frame(fd, soon());
        ::close(fd);
        ASSERT_TRUE(body) << c.error;
        auto resp = ipc::decode_response(*body).value();
        EXPECT_EQ(resp.error.value_or(""), c.error);
        EXPECT_EQ(resp.id, c.id);
    }
    // 256 bytes is still a valid id; a stale epoch is refused before anything runs.
    auto epoch = w.client().call(ipc::op::ReleaseLease{"stale", "lease"}, 3s);
    EXPECT_EQ(epoch.error().message.substr(0, 39), "connection lease service epoch mismatch");
    ipc::Request ok{1, std::string(256, 'i'), now + 5000, ipc::op::Health{}};
    EXPECT_TRUE(w.client().request(ok));
}

TEST(Service, RecordedCommandsRunOnceAndReplay) {
    ServiceWorld w;
    const auto log = w.tmp.path() / "ran.log";
    const std::string id = ipc::operation_id();
    const auto req = local_run(id, "echo run >> " + log.string() + "; echo out; exit 3");
    auto first = w.client().request(req);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->result) << first->error.value_or("");
    EXPECT_EQ((*first->result)["code"], 3);
    auto again = w.client().request(local_run(id, "echo run >> " + log.string() + "; echo out; exit 3"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, first->result);
    EXPECT_EQ(read_file(log), "run\n");

    auto conflict = w.client().request(local_run(id, "echo other"));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->error.value_or(""), "request ID conflicts with another operation");

    auto status = w.client().call(ipc::op::OperationStatus{id}, 3s).value();
    EXPECT_EQ(status["state"], "complete");
    EXPECT_EQ(status["outcome"]["code"], 3);

    // A read-only command is not recorded: the same id runs again.
    const std::string ro = ipc::operation_id();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(w.client().request(local_run(ro, "echo ro >> " + log.string(), true)));
    EXPECT_EQ(read_file(log), "run\nro\nro\n");

    // The client's own execute path encodes input and decodes outputs.
    auto cat = w.client().execute_with("local", {"/bin/cat"}, "piped", std::nullopt, std::nullopt, soon(), false);
    ASSERT_TRUE(cat) << cat.error().message;
    EXPECT_EQ(cat->stdout_bytes, "piped");
}

TEST(Service, CancelBeforeDispatchAndWhileRunning) {
    ServiceWorld w;
    const std::string never = ipc::operation_id();
    auto cancelled = w.client().call(ipc::op::Cancel{never}, 3s);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_FALSE((*cancelled)["was_running"].get<bool>());
    auto refused = w.client().request(local_run(never, "true"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error.value_or(""), "operation cancelled before dispatch");

    const std::string slow = ipc::operation_id();
    std::optional<Result<ipc::Response>> answer;
    std::thread runner([&] { answer = w.client().request(local_run(slow, "sleep 5")); });
    for (int i = 0; i < 400; ++i) {
        std::lock_guard lock(w.state_ref->active_mutex);
        if (w.state_ref->active.contains(slow)) break;
        std::this_thread::sleep_for(5ms);
    }
    const auto started = std::chrono::steady_clock::now();
    auto running = w.client().call(ipc::op::Cancel{slow}, 3s);
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_TRUE((*running)["was_running"].get<bool>());
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE((*answer)->error.has_value());
    EXPECT_TRUE(w.client().call(ipc::op::OperationStatus{slow}, 3s).value()["cancellation_requested"].get<bool>());
}

TEST(Service, HealthReportsABusyStoreWithoutWaiting) {
    ServiceWorld w;
    std::unique_lock hold(w.state_ref->operations_mutex);
    auto health = w.client().call(ipc::op::Health{}, 3s);
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ((*health)["operation_storage"].dump(), R"({"busy":true})");
}

TEST(Service, LocalEnqueueMustComeFromThisNode) {
    ServiceWorld w;
    auto e = brek::testing::local_envelope(w.state_ref->node_id, "m1");
    e.source_node = "some-other-machine";
    auto refused = w.client().call(ipc::op::Enqueue{e}, 3s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("local enqueue must name this node as its source"));
    e.source_node = w.state_ref->node_id;
    auto receipt = w.client().call(ipc::op::Enqueue{e}, 3s);
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ((*receipt)["state"], "pending");
    auto again = w.client().call(ipc::op::Receipt{static_cast<uint64_t>((*receipt)["id"].get<int64_t>())}, 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *receipt);
}

TEST(Service, BindRefusesWhatItMustNotReplace) {
    TempDir tmp;
    ::setenv("HOME", tmp.path().c_str(), 1);
    const auto state = tmp.path() / "state";
    {
        auto first = ipc::Service::bind(state);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(ipc::Service::bind(state).error().message, "another service already owns this state directory");
    }
    // A socket file left by a crashed service (nobody listening) is replaced.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const auto path = (state / "node.sock").string();
        std::memcpy(addr.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        auto again = ipc::Service::bind(state);
        EXPECT_TRUE(again) << again.error().message;
    }
    { std::ofstream(state / "node.sock") << "not a socket"; }
    EXPECT_EQ(ipc::Service::bind(state).error().message, "refusing to replace a non-service socket path");
    EXPECT_EQ(read_file(state / "node.sock"), "not a socket");
    EXPECT_EQ(ipc::connect(std::string(110, 'a'), soon()).error().message, "invalid IPC socket path");
    EXPECT_TRUE(ipc::connect(tmp.path() / "none.sock", soon()).error().message.starts_with("connection service unavailable: "));
}

TEST(Service, PeersOfAnotherUserAreNotOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0777);
    const auto path = (tmp.path() / "open.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(listener, 4), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        char b;
        (void)::read(fd, &b, 1);
        ::_exit(0);
    }
    const int stranger = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(stranger, 0);
    EXPECT_FALSE(ipc::peer_is_owner(stranger));
    ::close(stranger);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(ipc::peer_is_owner(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(listener);
}
