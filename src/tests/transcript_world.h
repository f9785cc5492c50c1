#pragma once
// A world for the transcript ingest tests: a private tmux server and HOME,
// sessions.db with central-stream rows for registered sessions, fake agents
// started in real panes with their identity variables, the turn-end signal
// and inbox sends recorded, and small readers of what the sweep stored.

#include "agent_inbox/agent_inbox.h"
#include "central_stream/central_stream.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "support/fake_agents.h"
#include "support/tmux_world.h"
#include "tmux/capture.h"
#include "tmux/runner.h"
#include "transcript_ingest/binding.h"
#include "transcript_ingest/sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brek::test {

struct TurnRow {
    int64_t seq;
    std::string role;
    std::string content;
    bool operator==(const TurnRow&) const = default;
    friend void PrintTo(const TurnRow& t, std::ostream* os) { *os << t.seq << " " << t.role << " " << t.content; }
};

class TranscriptWorld : public TmuxWorld {
public:
    TranscriptWorld() {
        (void)session_log::shared_rw();
        install_services();
        agent_inbox::set_backend({[this](const agent_inbox::Message& m) -> Result<int64_t> {
                                      std::lock_guard lock(m_mutex);
                                      m_sent.push_back(m);
                                      return static_cast<int64_t>(m_sent.size());
                                  },
                                  {}});
    }
    // The sweep's slots: turn ends recorded, "far" resolved to this world's sshd.
    void install_services() {
        transcript_ingest::Services s = transcript_ingest::default_services();
        // Turn ends arrive on threads of their own that may outlive the world: they share the record.
        s.notify_turn_complete = [ends = m_ends](const std::string& name, const std::string&, const std::string& text) {
            std::lock_guard lock(ends->mutex);
            ends->lines.push_back(name + ": " + text);
        };
        s.resolve_machine = [this](std::string_view id) -> std::optional<tmux::RemoteMachine> {
            if (id == "far" && sshd) return remote("far");
            if (id == "gone") {
                auto m = remote("gone");
                m.port = 1;  // nothing listens there
                return m;
            }
            return std::nullopt;
        };
        transcript_ingest::set_services(s);
    }
    ~TranscriptWorld() {
        agent_inbox::set_backend({});
        transcript_ingest::set_services({});
    }

    // A registered, mirrored session row.
    int64_t add_row(const std::string& name, const std::string& machine, const std::string& project_path,
                    const std::string& kind = "claude") {
        auto id = session_log::insert_tmux_session(name, machine, std::filesystem::path(project_path).filename().string(),
                                                   project_path);
        EXPECT_TRUE(id) << id.error().message;
        sql("UPDATE tmux_sessions SET agent_kind = '" + kind + "' WHERE id = " + std::to_string(*id));
        central_stream::mirror_session(*id);
        EXPECT_TRUE(central_stream::cs_session_id_for(*id));
        return *id;
    }

    // Claude Code's status line on this machine, as the application installs it.
    void install_statusline() {
        const auto dir = home / ".claude" / "brek";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "statusline.sh") << transcript_ingest::statusline_script();
        ::chmod((dir / "statusline.sh").c_str(), 0755);
        std::ofstream(home / ".claude" / "settings.json")
            << R"({"statusLine":{"type":"command","command":")" << (dir / "statusline.sh").string() << "\"}}";
    }

    // The fake agent in a new pane in `cwd`, with the session's identity variables.
    void start_agent(const std::string& name, int64_t id, const std::string& cwd, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::filesystem::create_directories(cwd);
        std::vector<std::string> cmd{"new-session", "-d", "-s", name, "-c", cwd, "-e",
                                     "BREK_SESSION_ID=" + std::to_string(id), "env"};
        for (const auto& e : env) cmd.push_back(e);
        cmd.push_back(fake_agent(program));
        for (const auto& a : args) cmd.push_back(a);
        ASSERT_TRUE(tmux::run(cmd));
        ASSERT_TRUE(wait_for_screen(name, program == "codex" ? "\u23ce send" : "? for shortcuts"));
    }
    void type(const std::string& name, const std::string& text) {
        ASSERT_TRUE(tmux::run({"send-keys", "-t", "=" + name + ":", "-l", text}));
        ASSERT_TRUE(tmux::run({"send-keys", "-t", "=" + name + ":", "Enter"}));
    }
    bool wait_for_screen(const std::string& name, const std::string& text, int ms = 8000) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (tmux::capture_pane(name, 40u, tmux::Machine::local()).value_or("").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sweeps the row until `want` turns are stored (or ~8 s passed).
    std::vector<TurnRow> sweep_until(int64_t id, size_t want) {
        std::vector<TurnRow> rows;
        for (int i = 0; i < 160; ++i) {
            transcript_ingest::sweep_one(row(id));
            rows = turns(id);
            if (rows.size() >= want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return rows;
    }

    session_log::TmuxSessionRecord row(int64_t id) { return session_log::load_session(id).value().value(); }

    std::vector<TurnRow> turns(int64_t id) {
        std::vector<TurnRow> out;
        auto conn = session_log::memory_db();
        auto stmt = conn->prepare("SELECT seq, role, content FROM cs_turns WHERE session_id = ?1 ORDER BY seq");
        EXPECT_TRUE(stmt->bind_all(central_stream::cs_session_id_for(id).value_or(0)));
        while (stmt->step().value_or(false)) out.push_back({stmt->int64(0), stmt->text(1), stmt->text(2)});
        return out;
    }
    // "kind payload" of every event, in insertion order.
    std::vector<std::string> events(int64_t id) {
        std::vector<std::string> out;
        auto conn = session_log::memory_db();
        auto stmt = conn->prepare("SELECT kind, payload, dedup_key FROM cs_events WHERE session_id = ?1 ORDER BY id");
        EXPECT_TRUE(stmt->bind_all(central_stream::cs_session_id_for(id).value_or(0)));
        while (stmt->step().value_or(false)) out.push_back(stmt->text(0) + " " + stmt->text(1));
        return out;
    }
    int64_t count(const std::string& query) {
        auto conn = session_log::memory_db();
        return conn->query_int(query).value_or(std::nullopt).value_or(-1);
    }
    void sql(const std::string& statement) {
        auto conn = session_log::memory_db();
        auto r = conn->exec(statement);
        ASSERT_TRUE(r) << r.error().message << " in " << statement;
    }

    std::vector<std::string> turn_ends() {
        // The signal runs on its own short thread: give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(m_ends->mutex);
        return m_ends->lines;
    }
    std::vector<agent_inbox::Message> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    struct Ends {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Ends> m_ends = std::make_shared<Ends>();
    std::mutex m_mutex;
    std::vector<agent_inbox::Message> m_sent;
};

// One transcript line as the agents write them.
inline std::string line_json(const std::string& type, const std::string& uuid, const std::string& body,
                             const std::string& ts = "2025-01-31T12:34:56.000Z") {
    return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","timestamp":")" + ts + R"(","message":)" + body + "}\n";
}

inline void append(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::app | std::ios::binary) << bytes;
}

}  // namespace brek::test
