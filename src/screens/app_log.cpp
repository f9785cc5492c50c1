// The app log: what the user said that belongs in an app, kept raw in its
// `_log` table until an agent turns it into the app's real rows. Processing
// writes the rows, records them in `_changes` and marks the log rows done in
// one transaction, so a log row is handled exactly once or not at all.

#include "screens/screens.h"

#include "base/log.h"
#include "base/text.h"
#include "session_log/db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

namespace brek::screens::app_log {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%d %H:%M:%S','now','localtime')";
constexpr size_t kTextLimit = 2000;
constexpr size_t kKindLimit = 40;
constexpr size_t kNoteLimit = 300;
constexpr size_t kMaxIds = 100;
constexpr size_t kMaxStatements = 50;
constexpr size_t kInstructionMin = 10;
constexpr size_t kInstructionMax = 800;
constexpr int64_t kReferenceTime = 1'800'000'000;

std::string first_chars(std::string_view text, size_t n) {
    std::u32string chars = text::to_utf32(text);
    if (chars.size() <= n) return std::string(text);
    return text::from_utf32(chars.substr(0, n));
}

Result<void> bind_value(sql::Statement& stmt, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return stmt.bind(index, sql::Null{});
            else return stmt.bind(index, v);
        },
        value);
}

struct Rollback {
    sql::Connection& conn;
    bool armed = true;
    ~Rollback() {
        if (armed && !sqlite3_get_autocommit(conn.raw())) (void)conn.exec("ROLLBACK");
    }
};

}  // namespace

Hook<Scheduler> SCHEDULER;

Result<void> ensure(sql::Connection& conn) { return ensure_log_table(conn); }

Result<std::pair<fs::path, sql::Connection>> open_app(const fs::path& root, std::string_view id) {
    fs::path folder = BREK_TRY(existing(root, id));
    auto conn = open(folder / "data.db");
    if (!conn) return fail("open data.db: " + conn.error().message);
    BREK_TRY_VOID(ensure(*conn));
    return std::pair{std::move(folder), std::move(*conn)};
}

Result<std::vector<json>> rows_json(sql::Connection& conn, std::string_view query, const std::vector<SqlValue>& params) {
    auto stmt = conn.prepare(query);
    if (!stmt) return fail(stmt.error().message);
    const int wanted = sqlite3_bind_parameter_count(stmt->raw());
    if (wanted != int(params.size()))
        return fail(fmt::format("{} placeholders but {} values were given", wanted, params.size()));
    for (size_t i = 0; i < params.size(); ++i) BREK_TRY_VOID(bind_value(*stmt, int(i) + 1, params[i]));
    std::vector<json> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error().message);
        if (!*row) break;
        json object = json::object();
        for (int c = 0; c < stmt->column_count(); ++c) object[stmt->column_name(c)] = sql_to_json(*stmt, c);
        out.push_back(std::move(object));
    }
    return out;
}

Result<int64_t> log_in(const fs::path& root, std::string_view id, std::string_view source,
                       std::optional<std::string_view> kind, std::string_view text,
                       std::optional<std::string_view> value, bool done) {
    if (source != "notification" && source != "call" && source != "chat" && source != "agent")
        return fail("screen log: source must be one of notification, call, chat, agent");
    const std::string_view trimmed = text::trim_unicode(text);
    if (trimmed.empty()) return fail("screen log: 'text' is empty; nothing was logged");
    if (text::to_utf32(trimmed).size() > kTextLimit)
        return fail(fmt::format("screen log: 'text' is over {} characters", kTextLimit));
    std::optional<std::string> kind_kept;
    if (kind) {
        const std::string_view k = text::trim_unicode(*kind);
        if (!k.empty()) kind_kept = first_chars(k, kKindLimit);
    }
    auto [folder, conn] = BREK_TRY(open_app(root, id));
    auto stmt = conn.prepare(fmt::format(
        "INSERT INTO _log(source, kind, text, value, done_at, done_by, result)\n"
        "VALUES (?1, ?2, ?3, ?4, CASE WHEN ?5 IS NULL THEN NULL ELSE {} END, ?6, ?7)",
        kNow));
    if (!stmt) return fail(stmt.error().message);
    BREK_TRY_VOID(stmt->bind(1, source));
    BREK_TRY_VOID(stmt->bind(2, kind_kept));
    BREK_TRY_VOID(stmt->bind(3, trimmed));
    if (value) BREK_TRY_VOID(stmt->bind(4, *value));
    else BREK_TRY_VOID(stmt->bind(4, sql::Null{}));
    if (done) {
        BREK_TRY_VOID(stmt->bind(5, std::string_view("now")));
        BREK_TRY_VOID(stmt->bind(6, std::string_view("app")));
        BREK_TRY_VOID(stmt->bind(7, std::string_view("saved by the app")));
    } else {
        for (int i = 5; i <= 7; ++i) BREK_TRY_VOID(stmt->bind(i, sql::Null{}));
    }
    if (auto ran = stmt->run(); !ran) return fail(ran.error().message);
    const int64_t row = conn.last_insert_rowid();
    stamp(root, id, "data");
    return row;
}

Result<json> log_tool_in(const fs::path& root, std::string_view id, const json& args) {
    std::string source = "chat";
    if (auto it = args.find("source"); it != args.end() && it->is_string()) {
        const std::string_view s = text::trim_unicode(it->get_ref<const std::string&>());
        if (!s.empty()) source = std::string(s);
    }
    if (source == "notification")
        return fail("screen log: source 'notification' is the app's own; use call, chat or agent");
    auto text_it = args.find("text");
    if (text_it == args.end() || !text_it->is_string()) return fail("screen log: missing 'text'");
    std::optional<std::string_view> kind;
    if (auto it = args.find("kind"); it != args.end() && it->is_string()) kind = it->get_ref<const std::string&>();
    const int64_t row = BREK_TRY(log_in(root, id, source, kind, text_it->get_ref<const std::string&>(), {}, false));
    std::string note = fmt::format(
        "Kept raw in {0}'s log. {0} has no agent pass yet, so nothing turns it into rows: ask App Maker to add one, "
        "or write the rows with `screen process`.",
        id);
    if (auto config = read_config_in(root, id)) {
        if (auto pass = agent_pass(*config); pass && *pass)
            note = fmt::format("Kept raw in {}'s log; its agent pass ({}) turns it into rows.", id, (*pass)->when);
    }
    return json{{"id", id}, {"log_id", row}, {"logged", true}, {"note", note}};
}

Result<json> pending_in(const fs::path& root, std::string_view id, int64_t limit) {
    auto [folder, conn] = BREK_TRY(open_app(root, id));
    auto rows = BREK_TRY(rows_json(
        conn, "SELECT id, at, source, kind, text, value FROM _log WHERE done_at IS NULL ORDER BY id LIMIT ?1",
        {SqlValue{limit}}));
    auto total = conn.query_int("SELECT COUNT(*) FROM _log WHERE done_at IS NULL");
    if (!total) return fail(total.error().message);
    const int64_t more = std::max<int64_t>(0, total->value_or(0) - int64_t(rows.size()));
    return json{{"id", id}, {"pending", rows}, {"more", more}};
}

Result<int64_t> pending_count_in(const fs::path& root, std::string_view id) {
    auto [folder, conn] = BREK_TRY(open_app(root, id));
    auto total = conn.query_int("SELECT COUNT(*) FROM _log WHERE done_at IS NULL");
    if (!total) return fail(total.error().message);
    return total->value_or(0);
}

Result<json> process_tool_in(const fs::path& root, std::string_view id, const json& args) {
    auto done_it = args.find("done");
    if (done_it == args.end() || !done_it->is_array())
        return fail("screen process: missing 'done' (the log ids this call handles)");
    std::vector<int64_t> ids;
    for (const auto& v : *done_it) {
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
            ids.push_back(v.get<int64_t>());
        else return fail("screen process: 'done' holds log ids (integers)");
    }
    std::vector<LogStatement> statements;
    if (auto it = args.find("statements"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return fail("screen process: 'statements' must be an array");
        for (const auto& s : *it) {
            if (!s.is_object() || !s.contains("sql") || !s["sql"].is_string())
                return fail("screen process: each statement is {\"sql\", \"params\"}");
            LogStatement one{s["sql"].get<std::string>(), {}};
            if (auto p = s.find("params"); p != s.end() && !p->is_null()) {
                if (!p->is_array()) return fail("screen process: a statement's 'params' must be an array");
                one.params = p->get<std::vector<json>>();
            }
            statements.push_back(std::move(one));
        }
    }
    std::string note;
    if (auto it = args.find("note"); it != args.end() && it->is_string()) note = it->get<std::string>();
    if (statements.empty() && text::trim_unicode(note).empty())
        return fail("screen process: with no statements, say in 'note' why nothing was written");
    return process_in(root, id, ids, statements, note, "agent");
}

Result<json> process_in(const fs::path& root, std::string_view id, std::vector<int64_t> ids,
                        const std::vector<LogStatement>& statements, std::string_view note, std::string_view who) {
    if (ids.empty())
        return fail("screen process: 'done' is empty: name the log ids (from `screen pending`) this call handles");
    if (ids.size() > kMaxIds || statements.size() > kMaxStatements)
        return fail(fmt::format("screen process: at most {} log ids and {} statements a call", kMaxIds,
                                kMaxStatements));
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::vector<SqlValue>> values;
    for (const auto& s : statements) {
        const Verdict verdict = BREK_TRY(check_bridge_sql(s.sql));
        if (verdict == Verdict::Read)
            return fail(fmt::format("screen process: '{}' is a read; process takes INSERT, UPDATE or DELETE",
                                    text::trim_unicode(s.sql)));
        std::vector<SqlValue> converted;
        for (const auto& p : s.params) converted.push_back(BREK_TRY(json_to_sql(p)));
        values.push_back(std::move(converted));
    }
    const std::string kept_note = first_chars(text::trim_unicode(note), kNoteLimit);

    auto [folder, conn] = BREK_TRY(open_app(root, id));
    BREK_TRY_VOID(ensure_changes_table(conn));
    if (!statements.empty()) (void)daily_backup(folder);
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error().message);
    Rollback guard{conn};

    std::string marks;
    std::vector<SqlValue> id_values;
    for (size_t i = 0; i < ids.size(); ++i) {
        marks += i ? ", ?" : "?";
        id_values.push_back(SqlValue{ids[i]});
    }
    const auto found = BREK_TRY(rows_json(conn, fmt::format("SELECT id, done_at FROM _log WHERE id IN ({})", marks),
                                          id_values));
    std::vector<int64_t> missing;
    for (int64_t want : ids)
        if (std::ranges::none_of(found, [&](const json& r) { return r["id"] == want; })) missing.push_back(want);
    if (!missing.empty())
        return fail(fmt::format("screen process: no log row [{}] in {}; nothing was written",
                                fmt::join(missing, ", "), id));
    std::vector<std::pair<int64_t, std::string>> done_rows;
    for (const auto& r : found)
        if (r["done_at"].is_string()) done_rows.emplace_back(r["id"].get<int64_t>(), r["done_at"].get<std::string>());
    if (!done_rows.empty()) {
        std::ranges::sort(done_rows);
        std::vector<std::string> words;
        for (const auto& [row, at] : done_rows) words.push_back(fmt::format("{} (done {})", row, at));
        return fail(fmt::format(
            "screen process: already processed: {}; nothing was written. Call `screen pending` again: those rows "
            "are done.",
            fmt::join(words, ", ")));
    }

    std::vector<int64_t> writes;
    sqlite3_set_authorizer(conn.raw(), bridge_authorizer, nullptr);
    auto ran = [&]() -> Result<void> {
        for (size_t i = 0; i < statements.size(); ++i) {
            const auto& s = statements[i];
            auto stmt = conn.prepare(s.sql);
            if (!stmt) return fail(refusal(stmt.error().message, s.sql));
            const int wanted = sqlite3_bind_parameter_count(stmt->raw());
            if (wanted != int(values[i].size()))
                return fail(fmt::format("'{}' has {} placeholders but {} values were given",
                                        text::trim_unicode(s.sql), wanted, values[i].size()));
            for (size_t v = 0; v < values[i].size(); ++v)
                if (auto b = bind_value(*stmt, int(v) + 1, values[i][v]); !b)
                    return fail(refusal(b.error().message, s.sql));
            if (auto r = stmt->run(); !r) return fail(refusal(r.error().message, s.sql));
            writes.push_back(conn.changes());
        }
        return {};
    }();
    sqlite3_set_authorizer(conn.raw(), nullptr, nullptr);
    if (!ran)
        return fail(fmt::format("screen process: {}; nothing was written and the log rows stay pending",
                                ran.error().message));

    for (size_t i = 0; i < statements.size(); ++i) {
        auto rec = conn.prepare("INSERT INTO _changes(who, sql, params, rows) VALUES ('agent', ?1, ?2, ?3)");
        if (!rec) return fail(rec.error().message);
        BREK_TRY_VOID(rec->bind(1, statements[i].sql));
        BREK_TRY_VOID(rec->bind(2, json(statements[i].params).dump(-1, ' ', false, json::error_handler_t::replace)));
        BREK_TRY_VOID(rec->bind(3, writes[i]));
        if (auto r = rec->run(); !r) return fail(r.error().message);
    }

    std::string numbered;
    for (size_t i = 0; i < ids.size(); ++i) numbered += fmt::format("{}?{}", i ? ", " : "", i + 3);
    auto mark = conn.prepare(fmt::format(
        "UPDATE _log SET done_at = {}, done_by = ?1, result = ?2 WHERE done_at IS NULL AND id IN ({})", kNow,
        numbered));
    if (!mark) return fail(mark.error().message);
    BREK_TRY_VOID(mark->bind(1, who));
    BREK_TRY_VOID(mark->bind(2, kept_note));
    for (size_t i = 0; i < ids.size(); ++i) BREK_TRY_VOID(mark->bind(int(i) + 3, ids[i]));
    if (auto r = mark->run(); !r) return fail(r.error().message);
    if (conn.changes() != int(ids.size()))
        return fail(fmt::format("screen process: marked {} of {} log rows; nothing was written", conn.changes(),
                                ids.size()));
    if (auto c = conn.exec("COMMIT"); !c) return fail(c.error().message);
    guard.armed = false;
    stamp(root, id, "data");
    return json{{"id", id}, {"processed", ids}, {"writes", writes}, {"note", kept_note}};
}

// ---- Agent passes ----------------------------------------------------------------

Result<std::optional<AgentPass>> agent_pass(const ScreenConfig& config) {
    if (!config.agent_pass || config.agent_pass->is_null()) return std::optional<AgentPass>{};
    const json& pass = *config.agent_pass;
    if (!pass.is_object())
        return fail("screen.json: agent_pass: must be {\"when\": \u2026, \"instruction\": \u2026}");
    std::string when;
    if (auto it = pass.find("when"); it != pass.end() && it->is_string())
        when = std::string(text::trim_unicode(it->get_ref<const std::string&>()));
    if (when.empty()) return fail("screen.json: agent_pass: \"when\" is needed, like \"every 2 hours\"");
    // Without the scheduler's parser the words cannot be judged here; the
    // scheduler judges them again when the task is added.
    if (auto scheduler = SCHEDULER.get(); scheduler && scheduler->parse) {
        auto parsed = scheduler->parse(when, kReferenceTime);
        if (!parsed) return fail("screen.json: agent_pass: " + parsed.error().message);
        if (!parsed->repeat)
            return fail(
                "screen.json: agent_pass: \"when\" must repeat, like \"every 2 hours\" or \"every day 21:00\"");
    }
    std::string instruction;
    if (auto it = pass.find("instruction"); it != pass.end() && it->is_string())
        instruction = std::string(text::trim_unicode(it->get_ref<const std::string&>()));
    const size_t chars = text::to_utf32(instruction).size();
    if (chars < kInstructionMin || chars > kInstructionMax)
        return fail(fmt::format(
            "screen.json: agent_pass: \"instruction\" is needed, 10 to {} characters: what to work out and which "
            "table to write",
            kInstructionMax));
    return std::optional<AgentPass>{AgentPass{std::move(when), std::move(instruction)}};
}

std::string marker(std::string_view id) { return fmt::format("[app-pass:{}]", id); }

std::optional<std::string> pass_marker(std::string_view task) {
    constexpr std::string_view kStart = "[app-pass:";
    if (!task.starts_with(kStart)) return std::nullopt;
    const size_t close = task.find(']', kStart.size());
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = task.substr(kStart.size(), close - kStart.size());
    if (id.empty() || id.size() > 40 || id.front() == '-') return std::nullopt;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    return std::string(id);
}

std::string helper_folder() {
    const char* home = std::getenv("HOME");
    return fmt::format("{}/Library/Application Support/BrekTerminal/helpers/app-maker", home ? home : "");
}

std::string pass_text(std::string_view name, std::string_view id, int64_t count, std::string_view instruction) {
    return fmt::format(
        "\n\n{0} (app `{1}`) has {2} new log {3} to turn into rows. The app's instruction: {4}\nSteps: 1. `screen "
        "pending {{id: \"{1}\"}}`. 2. Work out the rows; `screen schema {{id: \"{1}\"}}` shows the tables. 3. `screen "
        "process {{id: \"{1}\", done: [the log ids], statements: [{{sql, params}}], note: one line}}`: the writes and "
        "the marking are one transaction, so a row is never handled twice; if it says \"already processed\", stop: "
        "another pass did it. A row you cannot read: process it with no statements and say why in note. Estimates "
        "are fine where the instruction asks for them; never invent an entry the user did not log. No report is "
        "needed unless something needs the user.",
        name, id, count, count == 1 ? "row" : "rows", instruction);
}

Result<std::optional<std::string>> pass_brief_in(const fs::path& root, std::string_view id) {
    auto config = read_config_in(root, id);
    if (!config) return fail(fmt::format("the app {} is gone", id));
    const auto pass = BREK_TRY(agent_pass(*config));
    if (!pass) return fail(fmt::format("the app {} has no agent pass now", id));
    const int64_t count = BREK_TRY(pending_count_in(root, id));
    if (count == 0) return std::optional<std::string>{};
    return std::optional<std::string>{pass_text(config->name, id, count, pass->instruction)};
}

Result<std::optional<int64_t>> sync_schedule_into(sql::Connection& conn, std::string_view id, std::string_view name,
                                                  const std::optional<AgentPass>& pass, std::string_view helper,
                                                  int64_t now) {
    auto scheduler = SCHEDULER.get();
    if (!scheduler || !scheduler->ensure_table || !scheduler->active_tasks || !scheduler->add || !scheduler->parse)
        return fail("the scheduler is not running");
    BREK_TRY_VOID(scheduler->ensure_table(conn));
    const std::string mark = marker(id);
    std::vector<SchedulerTask> mine;
    for (auto& task : BREK_TRY(scheduler->active_tasks(conn)))
        if (pass_marker(task.task) == std::string(id)) mine.push_back(std::move(task));
    if (pass && mine.size() == 1 && mine[0].when_text == pass->when && mine[0].target_project == helper)
        return std::optional<int64_t>{mine[0].id};
    {
        auto off = conn.prepare(
            "UPDATE scheduled_tasks SET active = 0, next_run = NULL WHERE active = 1 AND substr(task, 1, ?1) = ?2");
        if (!off) return fail(off.error().message);
        BREK_TRY_VOID(off->bind(1, int64_t(text::to_utf32(mark).size())));
        BREK_TRY_VOID(off->bind(2, mark));
        if (auto r = off->run(); !r) return fail(r.error().message);
    }
    if (!pass) return std::optional<int64_t>{};
    const auto parsed = BREK_TRY(scheduler->parse(pass->when, now));
    PassTask task{fmt::format("{} The agent pass for the app {}: turn its new log rows into rows.", mark, name),
                  pass->when, parsed.repeat, std::string(helper), parsed.next_run};
    return std::optional<int64_t>{BREK_TRY(scheduler->add(conn, task))};
}

Result<std::optional<int64_t>> sync_schedule(const fs::path& root, std::string_view id) {
    std::optional<AgentPass> pass;
    std::string name(id);
    if (auto config = read_config_in(root, id)) {
        pass = BREK_TRY(agent_pass(*config));
        name = config->name;
    }
    // The one shared connection, held from the listing to the adding, so two
    // syncs of one app cannot both add a task.
    auto conn = session_log::shared_rw();
    if (!conn) return fail(conn.error().message);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return sync_schedule_into(conn->conn(), id, name, pass, helper_folder(), now);
}

void sync_all(const fs::path& root) {
    for (const auto& screen : list_in(root)) {
        auto config = read_config_in(root, screen.id);
        if (!config) continue;
        auto pass = agent_pass(*config);
        if (!pass || !*pass) continue;
        if (auto synced = sync_schedule(root, screen.id); !synced)
            log::warn("brek_core::app_log", "app pass {}: {}", screen.id, synced.error().message);
    }
}

}  // namespace brek::screens::app_log
