// The stored pool, labelling by it, and the worker that labels turns, memory
// rows and journal beats.

#include "topic_tags/topic_tags.h"

#include "base/log.h"
#include "base/thread.h"
#include "capture_flagger/capture_flagger.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <tuple>

namespace brek::topic_tags {

namespace core = topic_tags_core;

namespace {

constexpr const char* kLog = "brek_core::topic_tags";
constexpr size_t kChunk = 64;
constexpr int64_t kBatch = 32;
constexpr size_t kK = 10;

Result<std::vector<std::vector<float>>> embed_checked(const Embedder& embed, const std::vector<std::string>& texts) {
    auto vectors = BREK_TRY(embed(texts));
    if (vectors.size() != texts.size() || vectors.empty())
        return fail(fmt::format("topic tags: embed gave {} vectors for {}", vectors.size(), texts.size()));
    return vectors;
}

sql::Blob as_blob(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

// The content of the session's agent turn just before (or after) a turn, when there is one.
Result<std::optional<std::string>> agent_turn(sql::Connection& conn, int64_t session, int64_t seq, bool before) {
    auto stmt = BREK_TRY(conn.prepare(before ? "SELECT content FROM cs_turns WHERE session_id = ?1 AND role = 'agent' "
                                               "AND seq < ?2 ORDER BY seq DESC LIMIT 1"
                                             : "SELECT content FROM cs_turns WHERE session_id = ?1 AND role = 'agent' "
                                               "AND seq > ?2 ORDER BY seq ASC LIMIT 1"));
    BREK_TRY_VOID(stmt.bind(1, session));
    BREK_TRY_VOID(stmt.bind(2, seq));
    if (!BREK_TRY(stmt.step())) return std::optional<std::string>{};
    const std::string context = core::context_text(stmt.text(0));
    if (context.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(context);
}

struct Turn {
    int64_t id = 0, session = 0, seq = 0;
    std::string content;
};

Result<std::vector<Turn>> human_turns(sql::Connection& conn, int64_t start, bool newer) {
    auto stmt = BREK_TRY(conn.prepare(newer ? "SELECT id, session_id, seq, content FROM cs_turns WHERE id >= ?1 AND "
                                              "role = 'human' AND topic_tags IS NULL "
                                              "ORDER BY id ASC LIMIT ?2"
                                            : "SELECT id, session_id, seq, content FROM cs_turns WHERE id < ?1 AND "
                                              "role = 'human' AND topic_tags IS NULL "
                                              "ORDER BY id DESC LIMIT ?2"));
    BREK_TRY_VOID(stmt.bind(1, start));
    BREK_TRY_VOID(stmt.bind(2, kBatch));
    std::vector<Turn> out;
    while (BREK_TRY(stmt.step())) out.push_back({stmt.int64(0), stmt.int64(1), stmt.int64(2), stmt.text(3)});
    return out;
}

Result<void> set_turn(sql::Connection& conn, int64_t id, const std::string& label) {
    BREK_TRY(conn.execute("UPDATE cs_turns SET topic_tags = ?2 WHERE id = ?1", id, label));
    return {};
}

std::optional<std::string> own_words(const std::string& content) {
    auto words = capture_flagger::user_text(content);
    if (!words) return std::nullopt;
    return core::clean_line(*words);
}

}  // namespace

Result<Pool> load_pool_text(sql::Connection& conn, const Embedder& embed, std::string_view pool_text,
                            std::string_view version) {
    const auto examples = BREK_TRY(core::parse_pool(pool_text));
    const int64_t stored =
        BREK_TRY(conn.query_int("SELECT COUNT(*) FROM topic_tag_pool WHERE version = ?1", version)).value_or(0);
    if (stored != int64_t(examples.size())) {
        BREK_TRY(conn.execute("DELETE FROM topic_tag_pool"));
        for (size_t at = 0; at < examples.size(); at += kChunk) {
            std::vector<std::string> texts;
            for (size_t i = at; i < examples.size() && i < at + kChunk; ++i)
                texts.push_back(embed::document_text("", examples[i].text));
            auto vectors = BREK_TRY(embed(texts));
            if (vectors.size() != texts.size())
                return fail(fmt::format("topic tags: pool embed gave {} vectors for {}", vectors.size(), texts.size()));
            auto tx = BREK_TRY(sql::Transaction::immediate(conn));
            for (size_t i = 0; i < vectors.size(); ++i)
                BREK_TRY(
                    conn.execute("INSERT OR REPLACE INTO topic_tag_pool (version, idx, label, vec) "
                                 "VALUES (?1, ?2, ?3, ?4)",
                                 version, int64_t(at + i), int64_t(examples[at + i].topic),
                                 as_blob(vector_bytes::from_floats(vectors[i]))));
            BREK_TRY_VOID(tx.commit());
        }
        log::info(kLog, "topic tags: pool of {} lines embedded", examples.size());
    }
    auto stmt = BREK_TRY(conn.prepare("SELECT label, vec FROM topic_tag_pool WHERE version = ?1 ORDER BY idx"));
    BREK_TRY_VOID(stmt.bind(1, version));
    Pool pool;
    while (BREK_TRY(stmt.step())) {
        pool.topics.push_back(uint32_t(stmt.int64(0)));
        const auto blob = stmt.blob(1);
        pool.vectors.push_back(vector_bytes::to_floats(std::span<const uint8_t>(blob)));
    }
    return pool;
}

Result<Pool> load_pool(sql::Connection& conn, const Embedder& embed) {
    return load_pool_text(conn, embed, core::pool_text(), core::kPoolVersion);
}

Result<std::string> tag_texts(const std::vector<std::string>& prepared, const Pool& pool, const Embedder& embed) {
    const auto vectors = BREK_TRY(embed_checked(embed, prepared));
    const core::Scores own = core::knn_scores(vectors[0], pool.vectors, pool.topics, kK);
    core::Scores context{};
    for (size_t v = 1; v < vectors.size(); ++v) {
        const core::Scores s = core::knn_scores(vectors[v], pool.vectors, pool.topics, kK);
        for (size_t i = 0; i < core::kTopics; ++i) context[i] += s[i];
    }
    return std::string(core::decide(own, context).value_or(""));
}

std::map<int64_t, std::string> row_topics(sql::Connection& conn, const std::string& table) {
    std::map<int64_t, std::string> out;
    // The name goes into the statement text: only a plain identifier is used.
    if (!memory_layers::check_table(table)) return out;
    auto stmt = conn.prepare(fmt::format("SELECT id, topic FROM {} WHERE topic IS NOT NULL AND topic != ''", table));
    if (!stmt) return out;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        out[stmt->int64(0)] = stmt->text(1);
    }
    return out;
}

void migrate(sql::Connection& conn) {
    for (const char* sql :
         {"ALTER TABLE cs_turns ADD COLUMN topic_tags TEXT", "ALTER TABLE cs_project_memory ADD COLUMN topic TEXT",
          "ALTER TABLE cs_journal ADD COLUMN topic TEXT",
          "CREATE TABLE IF NOT EXISTS topic_tag_pool (version TEXT NOT NULL, idx INTEGER NOT NULL, "
          "label INTEGER NOT NULL, vec BLOB NOT NULL, PRIMARY KEY (version, idx))",
          "CREATE TABLE IF NOT EXISTS topic_tag_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)"})
        (void)conn.exec(sql);
}

Result<int64_t> start_id(sql::Connection& conn) {
    if (auto stored = BREK_TRY(conn.query_text("SELECT value FROM topic_tag_state WHERE key = 'start_id'"))) {
        const std::string& t = *stored;
        const char* begin = t.data() + (t.starts_with('+') ? 1 : 0);
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
        if (ec != std::errc() || ptr != t.data() + t.size() || begin == t.data() + t.size())
            return fail(fmt::format("invalid digit found in string: '{}'", t));
        return v;
    }
    const int64_t start = BREK_TRY(conn.query_int("SELECT COALESCE(MAX(id), 0) FROM cs_turns")).value_or(0) + 1;
    BREK_TRY(conn.execute("INSERT OR IGNORE INTO topic_tag_state (key, value) VALUES ('start_id', ?1)",
                          std::to_string(start)));
    return start;
}

Result<NewTurns> tag_new(sql::Connection& conn, int64_t start, const Pool& pool, const Embedder& embed) {
    NewTurns out;
    const auto turns = BREK_TRY(human_turns(conn, start, true));
    out.read = int64_t(turns.size());
    for (const auto& turn : turns) {
        const auto began = std::chrono::steady_clock::now();
        std::string name;
        if (auto line = own_words(turn.content)) {
            std::vector<std::string> texts{embed::document_text("", *line)};
            if (auto context = BREK_TRY(agent_turn(conn, turn.session, turn.seq, true)))
                texts.push_back(embed::document_text("", *context));
            name = BREK_TRY(tag_texts(texts, pool, embed));
            out.ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        }
        BREK_TRY_VOID(set_turn(conn, turn.id, name));
    }
    return out;
}

Result<int64_t> retag_old(sql::Connection& conn, int64_t start, const Pool& pool, const Embedder& embed) {
    const auto turns = BREK_TRY(human_turns(conn, start, false));
    for (const auto& turn : turns) {
        std::string name;
        if (auto line = own_words(turn.content)) {
            std::vector<std::string> texts{embed::document_text("", *line)};
            for (bool before : {true, false})
                if (auto context = BREK_TRY(agent_turn(conn, turn.session, turn.seq, before)))
                    texts.push_back(embed::document_text("", *context));
            name = BREK_TRY(tag_texts(texts, pool, embed));
        }
        BREK_TRY_VOID(set_turn(conn, turn.id, name));
    }
    return int64_t(turns.size());
}

Result<int64_t> tag_rows(sql::Connection& conn, const Pool& pool, const Embedder& embed) {
    int64_t done = 0;
    const std::pair<const char*, const char*> tables[] = {{"cs_project_memory", "title"}, {"cs_journal", "headline"}};
    for (const auto& [table, title_column] : tables) {
        auto stmt =
            BREK_TRY(conn.prepare(fmt::format("SELECT id, COALESCE({}, ''), COALESCE(body, '') FROM {} "
                                              "WHERE topic IS NULL ORDER BY id DESC LIMIT ?1",
                                              title_column, table)));
        BREK_TRY_VOID(stmt.bind(1, kBatch));
        std::vector<std::tuple<int64_t, std::string, std::string>> rows;
        while (BREK_TRY(stmt.step())) rows.emplace_back(stmt.int64(0), stmt.text(1), stmt.text(2));
        for (const auto& [id, title, body] : rows) {
            const auto [t, b] = core::row_text(title, body);
            std::string name;
            if (!t.empty() || !b.empty()) name = BREK_TRY(tag_texts({embed::document_text(t, b)}, pool, embed));
            BREK_TRY(conn.execute(fmt::format("UPDATE {} SET topic = ?2 WHERE id = ?1", table), id, name));
            ++done;
        }
    }
    return done;
}

namespace {

void run_worker() {
    thread::enter_background_band();
    const Embedder engine = [](const std::vector<std::string>& texts) { return embed::embed_batch_at(texts, true); };
    while (!embed::is_ready() || !engine({"probe"})) std::this_thread::sleep_for(std::chrono::seconds(30));
    auto conn = session_log::memory_db();
    if (!conn) {
        log::warn(kLog, "topic tags: no database: {}", conn.error().message);
        return;
    }
    migrate(*conn);
    auto pool = load_pool(*conn, engine);
    if (!pool) {
        log::warn(kLog, "topic tags: pool not ready: {}; next launch retries", pool.error().message);
        return;
    }
    auto start = start_id(*conn);
    if (!start) {
        log::warn(kLog, "topic tags: {}", start.error().message);
        return;
    }
    log::info(kLog, "topic tags: tagging user turns from id {}", *start);
    auto last_round = std::chrono::steady_clock::duration::zero();
    while (true) {
        // Like all background embedding, a round waits while the user talks or types
        // and while the machine is short of memory or disk.
        embed_migrate::pace(last_round);
        const auto round_began = std::chrono::steady_clock::now();
        if (auto r = tag_new(*conn, *start, *pool, engine); !r) {
            log::warn(kLog, "topic tags: {}", r.error().message);
        } else if (!r->ms.empty()) {
            double sum = 0;
            for (double ms : r->ms) sum += ms;
            log::info(kLog, "topic tags: {} turns looked at, {} tagged in {:.0f} ms each", r->read, r->ms.size(),
                      sum / double(r->ms.size()));
        }
        if (auto r = tag_rows(*conn, *pool, engine); !r)
            log::warn(kLog, "topic tags: rows: {}", r.error().message);
        else if (*r > 0)
            log::info(kLog, "topic tags: {} memory/journal rows tagged", *r);
        if (auto r = retag_old(*conn, *start, *pool, engine); !r)
            log::warn(kLog, "topic tags: re-tag: {}", r.error().message);
        else if (*r > 0)
            log::info(kLog, "topic tags: {} older turns re-tagged", *r);
        last_round = std::chrono::steady_clock::now() - round_began;
        std::this_thread::sleep_for(std::chrono::seconds(15));
    }
}

}  // namespace

void start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    if (auto r = thread::spawn_detached("topic-tags", run_worker); !r)
        log::warn(kLog, "topic tags: could not start: {}", r.error().message);
}

}  // namespace brek::topic_tags
