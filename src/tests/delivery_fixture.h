#pragma once
// A delivery world for one test: private HOME, sessions.db and tmux server
// (TmuxWorld), the inbox's real storing path, the services at their defaults,
// registered sessions with or without a fake agent in their pane, and the log
// lines the test can look for.

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/text.h"
#include "session_db/session_db.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "tests/support/fake_agents.h"
#include "tests/support/tmux_world.h"
#include "tmux/capture.h"
#include "tmux/panes.h"
#include "tmux/runner.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brek::test {

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_world = std::make_unique<TmuxWorld>();
        auto conn = session_log::open_db();
        ASSERT_TRUE(conn) << conn.error().message;
        ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT "
                               "NULL, into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
        agent_delivery::set_services({});
        agent_delivery::install_inbox_backend();
        agent_delivery::legacy_voice_retired().open();
        ::unsetenv("BREK_CLAUDE_SOCKET");
        ::unsetenv("BREK_DELIVERY_ALERT_PROJECT");
        log::set_observer([this](log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_logs.emplace_back(std::string(target) + " " + std::string(message));
        });
    }
    void TearDown() override {
        log::set_observer({});
        if (HasFailure())
            for (const auto& l : m_logs) std::fprintf(stderr, "log: %s\n", l.c_str());
        agent_delivery::set_services({});
        m_world.reset();
    }

    std::filesystem::path home() const { return m_world->home; }

    void sql(const std::string& statement) {
        auto c = session_db::memory_db();
        ASSERT_TRUE(c) << c.error().message;
        auto r = c->exec(statement);
        ASSERT_TRUE(r) << r.error().message << " in " << statement;
    }
    std::optional<std::string> query(const std::string& statement) {
        auto c = session_db::memory_db();
        if (!c) return std::nullopt;
        auto r = c->query_text(statement);
        return r ? *r : std::nullopt;
    }
    int64_t count(const std::string& from_where) {
        return std::stoll(query("SELECT COUNT(*) FROM " + from_where).value_or("-1"));
    }

    // A new active row on this computer. Written on a connection of the test's
    // own: the registry's shared connection lives as long as the process and
    // may still point at an earlier test's database.
    int64_t insert_row(const std::string& name, const std::string& machine = "local") {
        auto c = session_db::memory_db();
        EXPECT_TRUE(c);
        auto n = c->execute("INSERT INTO tmux_sessions (tmux_name, machine_id, created_at, last_seen_at, status) "
                            "VALUES (?1, ?2, strftime('%s','now'), strftime('%s','now'), 'active')",
                            name, machine);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return c->last_insert_rowid();
    }

    // A registered session row with a generation but no pane.
    int64_t add_row(const std::string& name, const std::string& generation_native = "$90",
                    int64_t created = 1'700'000'000, const std::string& machine = "local") {
        std::optional<int64_t> id = insert_row(name, machine);
        sql("UPDATE tmux_sessions SET tmux_native_id='" + generation_native +
            "', tmux_created_at=" + std::to_string(created) + ", agent_kind='claude' WHERE id=" + std::to_string(*id));
        return *id;
    }

    // A registered session whose pane runs the fake claude with these switches.
    int64_t add_agent(const std::string& name, std::vector<std::string> env = {}, bool socket = false,
                      const std::string& program = "claude") {
        EXPECT_TRUE(tmux::create_session(name, home().string(), tmux::Machine::local()));
        const std::string conversation = "00000000-0000-4000-8000-" + std::string(12 - std::min<size_t>(12, name.size()), '0') +
                                         name.substr(0, 12);
        std::vector<std::string> args{"respawn-pane", "-k", "-t", "=" + name + ":", "env"};
        for (auto& e : env) args.push_back(e);
        args.push_back(fake_agent(program));
        if (program == "codex") {
            args.push_back("resume");
        } else {
            args.push_back("--session-id");
        }
        args.push_back(conversation);
        if (socket) {
            args.push_back("--settings");
            args.push_back("{\"crossSessionInbound\":\"accept\"}");
        }
        EXPECT_TRUE(tmux::run_on_before(args, tmux::Machine::local(),
                                        process::Deadline::after(std::chrono::seconds(10))));
        auto identity = tmux::session_identity(name, tmux::Machine::local());
        EXPECT_TRUE(identity);
        std::optional<int64_t> id = insert_row(name);
        sql("UPDATE tmux_sessions SET tmux_native_id='" + identity->first +
            "', tmux_created_at=" + std::to_string(identity->second) + ", agent_kind='" + program + "', agent_session_id='" +
            conversation + "' WHERE id=" + std::to_string(*id));
        m_conversations[*id] = conversation;
        wait_for_screen(name, program == "codex" ? "\u23ce send" : "? for shortcuts");
        return *id;
    }

    std::string screen(const std::string& name) {
        return tmux::capture_pane_with_escapes(name, 40, tmux::Machine::local()).value_or("");
    }
    bool wait_for_screen(const std::string& name, const std::string& text, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (screen(name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until tmux sees this program in the pane (the fake re-executes
    // itself under the agent's name a moment after it starts).
    bool wait_for_command(const std::string& name, const std::string& program, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (auto c = tmux::pane_command(name, tmux::Machine::local()); c && text::trim(*c) == program) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The fake agent's transcript text (empty before its first turn).
    std::string transcript(int64_t session_id) {
        auto path = agent_delivery::services().claude_transcript(session_id);
        if (!path) path = agent_delivery::services().codex_rollout(session_id);
        if (!path) return {};
        std::ifstream in(*path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // How many user turns carry this inbox message's marker.
    int turns_with(int64_t session_id, int64_t inbox_id) {
        int n = 0;
        const std::string marker = "inbox_id=" + std::to_string(inbox_id) + "]";
        std::istringstream in(transcript(session_id));
        for (std::string line; std::getline(in, line);)
            if ((line.find("\"type\":\"user\"") != std::string::npos ||
                 line.find("\"type\":\"user_message\"") != std::string::npos) &&
                line.find(marker) != std::string::npos)
                ++n;
        return n;
    }

    // A message addressed by session id (the sender unregistered unless set afterwards).
    static agent_inbox::Message addressed(int64_t to_id, const std::string& to, const std::string& kind,
                                          const std::string& body, const std::string& from = "user") {
        agent_inbox::Message m;
        m.from_session = from;
        m.to_session = to;
        m.body = body;
        m.kind = kind;
        m.to_session_id = to_id;
        return m;
    }

    Result<int64_t> send(const std::string& to, const std::string& body, const std::string& kind = "message",
                         std::optional<int64_t> from_id = std::nullopt, std::optional<std::string> key = std::nullopt) {
        agent_inbox::Message m;
        m.from_session = from_id ? "sender" : "user";
        m.from_machine = "local";
        m.to_session = to;
        m.to_machine = "local";
        m.body = body;
        m.kind = kind;
        m.from_session_id = from_id;
        m.key = std::move(key);
        return agent_inbox::send(m);
    }

    std::string state_of(int64_t inbox_id) {
        auto r = agent_delivery::receipt_for_inbox(inbox_id);
        if (!r || !*r) return "none";
        return std::string(delivery::spelling((*r)->state));
    }

    bool logged(const std::string& part) {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_logs)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<TmuxWorld> m_world;
    std::map<int64_t, std::string> m_conversations;
    std::mutex m_mutex;
    std::vector<std::string> m_logs;
};

}  // namespace brek::test
