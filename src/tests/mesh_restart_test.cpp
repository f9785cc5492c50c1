// The hub in a process of its own: killed with SIGKILL during a burst of
// messages and started again, its subscribers resubscribe from the last row
// they saw and end with every row exactly once, in order. And the hub's start
// bringing up the other modules' workers, in their order.
//
// The child is this test binary again, running the disabled MeshHubChild.*
// with the parent's home and tmux folders.

#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"

#include "mesh_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace brek::mesh {
namespace {

using nlohmann::json;

constexpr const char* kCopied[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                                   "TMPDIR", "TMUX_TMPDIR"};

// In the child: take over the parent's folders.
void adopt_parent_environment() {
    for (const char* name : kCopied) {
        std::string key = std::string("BREK_MESH_CHILD_") + name;
        if (const char* v = std::getenv(key.c_str()))
            ::setenv(name, v, 1);
        else
            ::unsetenv(name);
    }
}

pid_t spawn_child(const std::string& filter, std::vector<std::string> env) {
    for (const char* name : kCopied)
        if (const char* v = std::getenv(name)) env.push_back(std::string("BREK_MESH_CHILD_") + name + "=" + v);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (auto& e : env) ::putenv(e.data());
        std::string arg = "--gtest_filter=" + filter;
        ::execl("/proc/self/exe", "hub-child", arg.c_str(), "--gtest_also_run_disabled_tests", nullptr);
        ::_exit(127);
    }
    return pid;
}

TEST(MeshHubChild, DISABLED_Serve) {
    const char* port = std::getenv("BREK_MESH_CHILD_PORT");
    if (!port) GTEST_SKIP() << "the hub process of MeshRestart";
    adopt_parent_environment();
    detail::set_background_services(false);
    agent_delivery::legacy_voice_retired().open();
    ASSERT_TRUE(start(uint16_t(std::stoi(port))));
    for (;;) ::pause();
}

TEST(MeshHubChild, DISABLED_ReportStart) {
    const char* report = std::getenv("BREK_MESH_CHILD_REPORT");
    if (!report) GTEST_SKIP() << "the hub process of MeshHubStart";
    adopt_parent_environment();
    auto order = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto note = [order, mu](const char* name) {
        return [order, mu, name] {
            std::lock_guard lock(*mu);
            order->push_back(name);
        };
    };
    services_hook().update([&](Services& s) {
        s.ensure_role_docs = note("role_docs");
        s.start_pane_workers = note("pane_workers");
        s.start_transcript_sweep = note("transcript_sweep");
        s.start_core_brief_keeper = note("core_brief");
        s.chat_channels_on = [] { return false; };
        s.start_chat_outbox = note("chat_outbox");
        s.start_scheduler = note("scheduler");
        s.start_system_watch = note("system_watch");
        s.start_pull_inbox = note("pull_inbox");
        s.start_pages_server = note("pages_server");
        s.start_fleet_node_provision = note("fleet_node_provision");
    });
    ASSERT_TRUE(start(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream out(report);
    {
        std::lock_guard lock(*mu);
        for (const auto& o : *order) out << "service " << o << "\n";
    }
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out << "thread " << name << "\n";
    }
    out.close();
    ::_exit(0);  // the workers run for ever: leave without joining them
}

TEST(MeshHubStart, BringsUpEveryWorkerInOrder) {
    std::string report = (std::filesystem::path(std::getenv("HOME")) / "started").string();
    pid_t child = spawn_child("MeshHubChild.DISABLED_ReportStart", {"BREK_MESH_CHILD_REPORT=" + report});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(report);
    std::vector<std::string> services;
    std::set<std::string> threads;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("service ")) services.push_back(line.substr(8));
        if (line.starts_with("thread ")) threads.insert(line.substr(7));
    }
    EXPECT_EQ(services, (std::vector<std::string>{"role_docs", "pane_workers", "transcript_sweep", "core_brief", "scheduler",
                                                  "system_watch", "pull_inbox", "pages_server", "fleet_node_provision"}));
    for (const char* t : {"mesh-hub", "mesh-watchdog", "delivery-upkeep"}) EXPECT_TRUE(threads.contains(t)) << t;
}

class MeshRestart : public brek::test::DeliveryTest {
protected:
    void TearDown() override {
        kill_hub();
        DeliveryTest::TearDown();
    }
    void start_hub() {
        m_child = spawn_child("MeshHubChild.DISABLED_Serve", {"BREK_MESH_CHILD_PORT=" + std::to_string(m_port)});
        for (int i = 0; i < 600; ++i) {
            auto pong = client_request(m_port, *make_request("ping"));
            if (pong) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the hub did not come up";
    }
    void kill_hub() {
        if (m_child <= 0) return;
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }
    static uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    pid_t m_child = -1;
    uint16_t m_port = free_port();
};

// One subscriber that reconnects with the last id it saw whenever the hub goes away.
class Follower {
public:
    Follower(uint16_t port, std::atomic<bool>& done) : m_port(port), m_done(done), m_thread([this] { run(); }) {}
    ~Follower() { m_thread.join(); }
    std::vector<int64_t> ids() {
        std::lock_guard lock(m_mutex);
        return m_ids;
    }
    int subscriptions() const { return m_subscriptions; }

private:
    void run() {
        while (!m_done.load()) {
            LineClient c(m_port);
            int64_t since = 0;
            {
                std::lock_guard lock(m_mutex);
                if (!m_ids.empty()) since = m_ids.back();
            }
            if (!c.connected() || !c.send(json{{"type", "subscribe"}, {"session", "busy"}, {"machine", "local"},
                                               {"since_id", since}}.dump())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            ++m_subscriptions;
            while (!m_done.load()) {
                auto l = c.line(200);
                if (!l) {
                    if (c.closed(1)) break;
                    continue;
                }
                auto frame = json::parse(*l);
                if (frame["type"] != "inbox_row") continue;
                std::lock_guard lock(m_mutex);
                m_ids.push_back(frame["row"]["id"]);
            }
        }
    }
    uint16_t m_port;
    std::atomic<bool>& m_done;
    std::mutex m_mutex;
    std::vector<int64_t> m_ids;
    std::atomic<int> m_subscriptions{0};
    std::thread m_thread;
};

TEST_F(MeshRestart, SubscribersCatchUpAfterTheHubIsKilledWithoutLossOrRepeats) {
    ASSERT_TRUE(tmux::create_session("busy", home().string(), tmux::Machine::local()));
    add_row("busy");
    start_hub();
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < 3; ++i) followers.push_back(std::make_unique<Follower>(m_port, done));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::atomic<int> sent{0};
    std::thread writer([&] {
        // Each message is sent until the hub answers; its id makes a repeat after a kill harmless.
        for (int i = 0; i < 120; ++i) {
            auto r = make_request("send", {{"from", "writer"}, {"to", "busy"}, {"to_machine", "local"},
                                           {"text", "row " + std::to_string(i)}, {"message_id", "m" + std::to_string(i)}});
            while (!client_request(m_port, *r)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (sent.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill_hub();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start_hub();
    writer.join();

    auto stored = [&] {
        std::vector<int64_t> ids;
        auto c = session_db::memory_db();
        auto stmt = c->prepare("SELECT id FROM agent_inbox WHERE to_session='busy' ORDER BY id");
        while (*stmt->step()) ids.push_back(stmt->int64(0));
        return ids;
    }();
    ASSERT_EQ(stored.size(), 120u);  // one row per message id, however often it was sent
    for (int i = 0; i < 600; ++i) {
        bool all = true;
        for (auto& f : followers) all = all && f->ids().size() >= stored.size();
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    done = true;
    for (auto& f : followers) {
        EXPECT_EQ(f->ids(), stored);
        EXPECT_GE(f->subscriptions(), 2);  // it did resubscribe after the kill
    }
    followers.clear();
}

}  // namespace
}  // namespace brek::mesh
