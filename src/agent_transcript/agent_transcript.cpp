#include "agent_transcript/agent_transcript.h"

#include "base/json.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "session_log/db.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace brek::agent_transcript {
namespace {

namespace fold_ns = agent_chat_fold;

struct Progress {
    int64_t next_seq = 0;
    std::optional<std::string> pending;
};
std::mutex s_progress_mutex;
std::map<int64_t, Progress> s_progress;

std::string string_member(const nlohmann::json& v, const char* key) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double ts_member(const nlohmann::json& v) {
    const auto it = v.find("ts");
    return it != v.end() && it->is_number() ? it->get<double>() : 0.0;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool is_this_machine(const std::string& machine_id) {
    const std::string m = text::trim(machine_id);
    return m.empty() || m == "host" || m == "local";
}

}  // namespace

std::optional<std::filesystem::path> dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".brek" / "agent-transcripts";
}

std::optional<std::filesystem::path> path_for(int64_t session_id) {
    auto d = dir();
    if (!d) return std::nullopt;
    return *d / ("session-" + std::to_string(session_id) + ".jsonl");
}

bool has_transcript(int64_t session_id) {
    const auto p = path_for(session_id);
    std::error_code ec;
    return p && std::filesystem::exists(*p, ec);
}

std::optional<fold_ns::Turn> parse_line(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    const auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return std::nullopt;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "user") return fold_ns::User{string_member(v, "text"), ts_member(v)};
    if (t == "assistant") return fold_ns::Assistant{string_member(v, "text"), ts_member(v)};
    if (t == "delta") return fold_ns::Delta{string_member(v, "text"), ts_member(v)};
    if (t == "error") return fold_ns::ErrorTurn{string_member(v, "text"), ts_member(v)};
    if (t == "meta") return fold_ns::Meta{string_member(v, "provider"), string_member(v, "model")};
    return std::nullopt;
}

std::vector<std::pair<int64_t, fold_ns::Line>> plan(const std::vector<fold_ns::Line>& turns, int64_t next_seq,
                                                    const std::optional<std::string>& pending) {
    std::vector<std::pair<int64_t, fold_ns::Line>> out;
    for (size_t i = 0; i < turns.size(); ++i) {
        const auto seq = static_cast<int64_t>(i);
        if (seq < next_seq) continue;
        if (seq == next_seq && !turns[i].complete && pending && turns[i].text == *pending) continue;
        out.emplace_back(seq, turns[i]);
    }
    return out;
}

void ingest_session(int64_t session_id, const std::string& tmux_name, const std::string& machine_id) {
    if (!is_this_machine(machine_id)) return;
    const auto cs_id = central_stream::cs_session_id_for(session_id);
    if (!cs_id) return;
    const auto path = path_for(session_id);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return;
    const std::string body = buf.str();
    std::vector<fold_ns::Turn> lines;
    for (const std::string_view raw : text::lines(body)) {
        const std::string line = text::trim(raw);
        if (line.empty()) continue;
        // A line still being written (no newline yet, cut JSON) fails to parse
        // here and is read whole on the next visit.
        auto parsed = json::parse_strict(line);
        if (!parsed) continue;
        if (auto l = parse_line(*parsed)) lines.push_back(std::move(*l));
    }
    const auto turns = fold_ns::fold(lines);

    std::lock_guard progress_lock(s_progress_mutex);
    Progress& progress = s_progress[session_id];
    const auto planned = plan(turns, progress.next_seq, progress.pending);
    if (planned.empty()) return;
    std::vector<central_stream::NewRow> fresh;
    {
        auto rw = session_log::shared_rw();
        if (!rw) return;
        sql::Connection& conn = rw->conn();
        if (!conn.exec("BEGIN IMMEDIATE")) return;
        // The progress moves only with a commit: a failed commit offers the
        // same turns again at the next visit instead of losing them until a restart.
        Progress next = progress;
        for (const auto& [seq, turn] : planned) {
            central_stream::TurnIn in_turn{*cs_id,    tmux_name,       machine_id, seq,
                                           turn.role, turn.time, "agent",    turn.text};
            auto inserted = central_stream::insert_turn(conn, in_turn, fresh);
            if (!inserted || !*inserted)
                (void)conn.execute(
                    "UPDATE cs_turns SET content = ?1, char_count = ?2 WHERE session_id = ?3 AND seq = ?4", turn.text,
                    static_cast<int64_t>(char_count(turn.text)), *cs_id, seq);
            if (turn.complete) {
                next.next_seq = seq + 1;
                next.pending.reset();
            } else {
                next.pending = turn.text;
            }
        }
        if (!conn.exec("COMMIT")) {
            (void)conn.exec("ROLLBACK");
            return;
        }
        progress = std::move(next);
    }
    central_stream::announce(fresh);
}

namespace detail {
void reset_for_tests() {
    std::lock_guard lock(s_progress_mutex);
    s_progress.clear();
}
}  // namespace detail

}  // namespace brek::agent_transcript
