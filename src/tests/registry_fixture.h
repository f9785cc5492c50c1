#pragma once
// A private sessions.db per test: HOME and XDG_DATA_HOME point into a fresh
// temporary folder (put back afterwards), world events and inbox sends are
// recorded, and live tmux sessions come from the test.

#include "agent_inbox/agent_inbox.h"
#include "base/log.h"
#include "base/paths.h"
#include "mesh/world_fanout.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "tests/home_fixture.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brek::testing {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.emplace();
        m_dir = m_home->home();
        auto conn = session_log::open_db();
        ASSERT_TRUE(conn) << conn.error().message;
        // Until the project-merge module creates its table, give the record
        // queries the table they read.
        ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                               "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)"));
        // Open the shared connection before any test thread does: concurrent
        // first callers would each open the file and build the schema at once.
        ASSERT_TRUE(session_log::shared_rw());
        mesh::set_world_event_sink([this](const world::WorldEventRec& e) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(e);
        });
        agent_inbox::set_backend({[this](const agent_inbox::Message& m) -> Result<int64_t> {
                                      std::lock_guard lock(m_mutex);
                                      m_sent.push_back(m);
                                      return static_cast<int64_t>(m_sent.size());
                                  },
                                  [this](int64_t id) -> Result<int64_t> {
                                      std::lock_guard lock(m_mutex);
                                      m_resent.push_back(id);
                                      return int64_t{0};
                                  }});
        log::set_observer([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_logs.push_back({level, std::string(target), std::string(message)});
        });
        session_log::set_live_session_lister({});
    }

    void TearDown() override {
        log::set_observer({});
        mesh::set_world_event_sink({});
        session_log::set_live_session_lister({});
        agent_inbox::set_backend({});
        m_home.reset();
    }

    void set_live(std::vector<session_log::LiveTmuxSession> live) {
        session_log::set_live_session_lister([live] { return Result<std::vector<session_log::LiveTmuxSession>>(live); });
    }

    // Runs SQL on a connection of its own (for arranging rows the API does not write).
    void sql(const std::string& statement) {
        auto conn = session_log::memory_db();
        ASSERT_TRUE(conn) << conn.error().message;
        auto r = conn->exec(statement);
        ASSERT_TRUE(r) << r.error().message << " in " << statement;
    }

    std::vector<world::WorldEventRec> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear_events() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    std::vector<agent_inbox::Message> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::vector<int64_t> resent() {
        std::lock_guard lock(m_mutex);
        return m_resent;
    }
    bool logged(log::Level level, std::string_view text) {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_logs)
            if (l.level == level && l.message == text) return true;
        return false;
    }
    bool logged_containing(std::string_view text) {
        std::lock_guard lock(m_mutex);
        for (const auto& l : m_logs)
            if (l.message.find(text) != std::string::npos) return true;
        return false;
    }

    std::optional<TestHome> m_home;
    std::filesystem::path m_dir;  // HOME

private:
    struct Logged {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::mutex m_mutex;
    std::vector<world::WorldEventRec> m_events;
    std::vector<agent_inbox::Message> m_sent;
    std::vector<int64_t> m_resent;
    std::vector<Logged> m_logs;
};

}  // namespace brek::testing
