#include "session_snapshot/user_queries.h"

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "session_log/db.h"
#include "session_snapshot/schema.h"
#include "session_snapshot/text.h"
#include "session_snapshot/transcript.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

namespace brek::session_snapshot {
namespace {

constexpr std::string_view kTarget = "brek_core::snapshot";
constexpr size_t kShortestClaudeQuery = 10;
constexpr std::array<std::string_view, 6> kNotQueries = {"<command-name>",    "<command-message>",
                                                         "<system-reminder>", "<local-command-stdout>",
                                                         "<bash-stdout>",     "<bash-stderr>"};

Result<int64_t> store_query(sql::Connection& conn, const std::string& name, const std::string& machine,
                            const std::string& content, const std::string& hash, double at) {
    auto present =
        BREK_TRY(conn.query_int("SELECT 1 FROM session_snapshots WHERE machine_id = ?1 AND tmux_session_name = ?2 AND "
                                "content_hash = ?3 LIMIT 1",
                                machine, name, hash));
    if (present) return 0;
    return BREK_TRY(
        conn.execute("INSERT OR IGNORE INTO session_snapshots (tmux_session_name, machine_id, content, "
                     "content_hash, captured_at, kind) VALUES (?1, ?2, ?3, ?4, ?5, 'user_query')",
                     name, machine, content, hash, at));
}

// Rows of (content, time[, session, machine]) from one registry table.
Result<void> import_rows(sql::Connection& conn, std::string_view select, bool named, ImportCounts& counts) {
    struct Row {
        std::optional<std::string> content, name, machine;
        double at = 0;
    };
    std::vector<Row> rows;
    {
        auto stmt = BREK_TRY(conn.prepare(select));
        while (BREK_TRY(stmt.step())) {
            if (stmt.column_type(1) == 5 /* SQLITE_NULL */) return fail("query time is NULL");
            rows.push_back({stmt.text_opt(0), named ? stmt.text_opt(2) : std::nullopt,
                            named ? stmt.text_opt(3) : std::nullopt, stmt.real(1)});
        }
    }
    for (const auto& row : rows) {
        ++counts.scanned;
        const std::string content = row.content.value_or("");
        if (text::trim(content).empty()) continue;
        const std::string name = named ? row.name.value_or("agent") : "operator";
        const std::string machine = named ? row.machine.value_or("local") : "local";
        counts.inserted += BREK_TRY(store_query(conn, name, machine, content, user_query_hash(content), row.at));
    }
    return {};
}

double modified_at(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string session_for_folder(const std::string& folder) {
    std::string_view name(folder);
    while (name.starts_with('-')) name.remove_prefix(1);
    const size_t dash = name.rfind('-');
    return "claude-code/" + std::string(dash == std::string_view::npos ? name : name.substr(dash + 1));
}

}  // namespace

Result<ImportCounts> import_claude_transcripts(sql::Connection& conn, const std::filesystem::path& projects) {
    ImportCounts counts;
    std::error_code ec;
    std::filesystem::directory_iterator top(projects, ec);
    if (ec) return fail(ec.message());
    for (const auto& folder : top) {
        if (!folder.is_directory(ec)) continue;
        const std::string raw = folder.path().filename().string();
        const std::string name = session_for_folder(text::is_valid_utf8(raw) ? raw : "unknown");
        std::error_code inner;
        for (const auto& file : std::filesystem::directory_iterator(folder.path(), inner)) {
            if (file.path().extension() != ".jsonl") continue;
            std::ifstream in(file.path(), std::ios::binary);
            if (!in) continue;
            std::stringstream buf;
            buf << in.rdbuf();
            const std::string body = buf.str();
            if (!text::is_valid_utf8(body)) continue;
            const double file_time = modified_at(file.path());
            for (const std::string_view line : text::lines(body)) {
                const std::string trimmed = text::trim(line);
                if (trimmed.empty()) continue;
                auto parsed = json::parse_strict(trimmed);
                if (!parsed || !parsed->is_object()) continue;
                const auto* type = json::member(*parsed, "type");
                const auto* message = json::member(*parsed, "message");
                if (!type || *type != "user" || !message) continue;
                const auto* content = json::member(*message, "content");
                if (!content || !content->is_string()) continue;
                const std::string t = text::trim(content->get<std::string>());
                if (t.size() < kShortestClaudeQuery) continue;
                bool skip = false;
                for (auto prefix : kNotQueries) skip = skip || t.starts_with(prefix);
                if (skip) continue;
                double at = file_time;
                if (const auto stamp = json::text_member(*parsed, "timestamp"))
                    if (const auto parsed_at = parse_iso8601_to_unix(*stamp)) at = *parsed_at;
                ++counts.scanned;
                counts.inserted += BREK_TRY(store_query(conn, name, "local", t, user_query_hash(t), at));
            }
        }
    }
    return counts;
}

Result<ImportCounts> import_user_queries() {
    auto rw = BREK_TRY(session_log::shared_rw());
    // The import may wait long for other writers; the shared connection goes
    // back to its usual wait afterwards.
    BREK_TRY_VOID(rw->set_busy_timeout(30000));
    struct RestoreBusy {
        sql::Connection& conn;
        ~RestoreBusy() { (void)session_db::set_busy(conn, false); }
    } restore{*rw};
    BREK_TRY_VOID(create_table(*rw));
    ImportCounts counts;
    BREK_TRY_VOID(import_rows(*rw,
                              "SELECT content, timestamp, tmux_name, machine_id FROM conversation_events WHERE kind = "
                              "'submit'",
                              true, counts));
    BREK_TRY_VOID(
        import_rows(*rw, "SELECT content, created_at FROM operator_conversations WHERE role = 'user'", false, counts));
    const auto projects = paths::home() / ".claude" / "projects";
    std::error_code ec;
    if (std::filesystem::is_directory(projects, ec)) {
        const auto claude = BREK_TRY(import_claude_transcripts(*rw, projects));
        counts.inserted += claude.inserted;
        counts.scanned += claude.scanned;
    }
    if (counts.inserted > 0)
        log::info(kTarget, "snapshot: imported {} user queries (scanned {})", counts.inserted, counts.scanned);
    return counts;
}

}  // namespace brek::session_snapshot
