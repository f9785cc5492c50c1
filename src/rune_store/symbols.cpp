#include "rune_store/rune_store.h"

#include <map>
#include <set>
#include <span>

namespace brek::rune {
namespace {

sql::Blob as_blob(const std::string& bytes) {
    return sql::Blob{std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

struct Existing {
    int64_t id;
    uint32_t line;
    bool embedded;
};

Result<Symbol> symbol_from(const sql::Statement& s, int first) {
    Symbol sym;
    sym.project = s.text(first);
    sym.file = s.text(first + 1);
    sym.name = s.text(first + 2);
    sym.natural_name = s.text(first + 3);
    sym.doc = s.text(first + 4);
    sym.body = s.text(first + 5);
    sym.line = static_cast<uint32_t>(s.int64(first + 6));
    return sym;
}

Result<void> insert_row(sql::Statement& insert, const std::string& project, const std::string& file,
                        const SymbolRow& row, const std::optional<std::vector<float>>& vec, int64_t now) {
    insert.reset();
    BREK_TRY_VOID(insert.bind_all(project, file, row.name, row.natural_name, row.doc, row.body, row.line, row.hash));
    if (vec) {
        const std::string blob = floats_to_blob(*vec);
        BREK_TRY_VOID(insert.bind(9, as_blob(blob)));
    } else {
        BREK_TRY_VOID(insert.bind(9, sql::Null{}));
    }
    BREK_TRY_VOID(insert.bind(10, now));
    return insert.run();
}

// The first column of every row, as ids.
template <typename... Args>
Result<std::vector<int64_t>> ids_of(sql::Connection& c, std::string_view query, const Args&... args) {
    auto stmt = BREK_TRY(c.prepare(query));
    BREK_TRY_VOID(stmt.bind_all(args...));
    std::vector<int64_t> out;
    while (BREK_TRY(stmt.step())) out.push_back(stmt.int64(0));
    return out;
}

}  // namespace

Result<void> RuneStore::replace_file(
    const std::string& project, const std::string& file,
    const std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>>& rows) const {
    auto c = BREK_TRY(conn());
    auto tx = BREK_TRY(sql::Transaction::deferred(c));
    const int64_t now = detail::now_unix();

    std::map<std::pair<std::string, std::string>, std::vector<Existing>> groups;
    std::vector<int64_t> read_order;
    {
        auto stmt = BREK_TRY(c.prepare(
            "SELECT id, name, line, hash, embedding IS NOT NULL FROM symbols WHERE project = ?1 AND file = ?2"));
        BREK_TRY_VOID(stmt.bind_all(project, file));
        while (BREK_TRY(stmt.step())) {
            const int64_t id = stmt.int64(0);
            groups[{stmt.text(1), stmt.text(3)}].push_back(
                Existing{id, static_cast<uint32_t>(stmt.int64(2)), stmt.int64(4) != 0});
            read_order.push_back(id);
        }
    }

    // The plan: which existing rows stay (perhaps on a new line), which go,
    // and which new rows are inserted. An unchanged symbol keeps its id and
    // vector even when it moved.
    std::set<int64_t> kept;
    std::vector<std::pair<int64_t, uint32_t>> moves;
    std::vector<size_t> inserts;
    std::set<std::pair<uint32_t, std::string>> seen;
    bool rewrite = false;
    for (size_t i = 0; i < rows.size() && !rewrite; ++i) {
        const auto& [row, vec] = rows[i];
        std::optional<Existing> chosen;
        if (auto g = groups.find({row.name, row.hash}); g != groups.end()) {
            auto& list = g->second;
            auto pick = [&](auto pred) {
                for (auto it = list.begin(); it != list.end(); ++it) {
                    if (pred(*it)) {
                        chosen = *it;
                        list.erase(it);
                        return true;
                    }
                }
                return false;
            };
            if (!vec) {
                pick([&](const Existing& e) { return e.line == row.line; }) ||
                    pick([](const Existing&) { return true; });
            } else {
                pick([&](const Existing& e) { return e.line == row.line && e.embedded; }) ||
                    pick([](const Existing& e) { return e.embedded; });
            }
        }
        if (chosen) {
            kept.insert(chosen->id);
            if (chosen->line != row.line) moves.emplace_back(chosen->id, row.line);
        } else {
            inserts.push_back(i);
        }
        if (!seen.emplace(row.line, row.name).second) rewrite = true;
    }

    auto insert = BREK_TRY(c.prepare(
        "INSERT INTO symbols (project, file, name, natural_name, doc, body, line, hash, embedding, embed_attempts, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)"));
    if (rewrite) {
        BREK_TRY(c.execute("DELETE FROM symbols WHERE project = ?1 AND file = ?2", project, file));
        auto replace = BREK_TRY(c.prepare(
            "INSERT OR REPLACE INTO symbols (project, file, name, natural_name, doc, body, line, hash, embedding, "
            "embed_attempts, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)"));
        for (const auto& [row, vec] : rows) BREK_TRY_VOID(insert_row(replace, project, file, row, vec, now));
        return tx.commit();
    }
    {
        auto del = BREK_TRY(c.prepare("DELETE FROM symbols WHERE id = ?1"));
        for (int64_t id : read_order) {
            if (kept.contains(id)) continue;
            del.reset();
            BREK_TRY_VOID(del.bind(1, id));
            BREK_TRY_VOID(del.run());
        }
    }
    {
        // Parked on the negative of their own ids first, so lines can trade
        // places without tripping the uniqueness of (project, file, line, name).
        auto park = BREK_TRY(c.prepare("UPDATE symbols SET line = -id WHERE id = ?1"));
        for (const auto& [id, line] : moves) {
            park.reset();
            BREK_TRY_VOID(park.bind(1, id));
            BREK_TRY_VOID(park.run());
        }
        auto move = BREK_TRY(c.prepare("UPDATE symbols SET line = ?1, updated_at = ?2 WHERE id = ?3"));
        for (const auto& [id, line] : moves) {
            move.reset();
            BREK_TRY_VOID(move.bind_all(line, now, id));
            BREK_TRY_VOID(move.run());
        }
    }
    for (size_t i : inserts) BREK_TRY_VOID(insert_row(insert, project, file, rows[i].first, rows[i].second, now));
    return tx.commit();
}

Result<std::pair<uint64_t, uint64_t>> RuneStore::reconcile_project(const std::string& project,
                                                                   const std::vector<SymbolRow>& rows) const {
    auto c = BREK_TRY(conn());
    auto tx = BREK_TRY(sql::Transaction::deferred(c));
    const int64_t now = detail::now_unix();
    using Key = std::tuple<std::string, uint32_t, std::string>;
    std::map<Key, std::string> existing;
    {
        auto stmt = BREK_TRY(c.prepare("SELECT file, line, name, hash FROM symbols WHERE project = ?1"));
        BREK_TRY_VOID(stmt.bind(1, project));
        while (BREK_TRY(stmt.step()))
            existing[{stmt.text(0), static_cast<uint32_t>(stmt.int64(1)), stmt.text(2)}] = stmt.text(3);
    }
    std::set<Key> wanted;
    for (const auto& r : rows) wanted.insert({r.file, r.line, r.name});
    uint64_t deleted = 0, written = 0;
    {
        auto del =
            BREK_TRY(c.prepare("DELETE FROM symbols WHERE project = ?1 AND file = ?2 AND line = ?3 AND name = ?4"));
        for (const auto& [key, hash] : existing) {
            if (wanted.contains(key)) continue;
            del.reset();
            BREK_TRY_VOID(del.bind_all(project, std::get<0>(key), std::get<1>(key), std::get<2>(key)));
            BREK_TRY_VOID(del.run());
            deleted += static_cast<uint64_t>(c.changes());
        }
    }
    auto upsert = BREK_TRY(c.prepare(
        "INSERT INTO symbols (project, file, name, natural_name, doc, body, line, hash, embedding, embed_attempts, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, 0, ?9) "
        "ON CONFLICT(project, file, line, name) DO UPDATE SET natural_name = excluded.natural_name, "
        "doc = excluded.doc, body = excluded.body, hash = excluded.hash, embedding = NULL, embed_attempts = 0, "
        "updated_at = excluded.updated_at"));
    for (const auto& r : rows) {
        if (auto it = existing.find({r.file, r.line, r.name}); it != existing.end() && it->second == r.hash) continue;
        upsert.reset();
        BREK_TRY_VOID(upsert.bind_all(project, r.file, r.name, r.natural_name, r.doc, r.body, r.line, r.hash, now));
        BREK_TRY_VOID(upsert.run());
        ++written;
    }
    BREK_TRY_VOID(tx.commit());
    return std::make_pair(written, deleted);
}

Result<std::pair<uint64_t, uint64_t>> RuneStore::drop_files(
    const std::vector<std::pair<std::string, std::string>>& files) const {
    auto c = BREK_TRY(conn());
    auto tx = BREK_TRY(sql::Transaction::immediate(c));
    uint64_t symbols = 0, edges = 0;
    for (const auto& [project, file] : files) {
        symbols += static_cast<uint64_t>(
            BREK_TRY(c.execute("DELETE FROM symbols WHERE project = ?1 AND file = ?2", project, file)));
        edges += static_cast<uint64_t>(BREK_TRY(c.execute(
            "DELETE FROM code_edges WHERE project = ?1 AND (source_file = ?2 OR target_file = ?2)", project, file)));
    }
    BREK_TRY_VOID(tx.commit());
    return std::make_pair(symbols, edges);
}

Result<uint64_t> RuneStore::delete_file(const std::string& project, const std::string& file) const {
    auto c = BREK_TRY(conn());
    return static_cast<uint64_t>(
        BREK_TRY(c.execute("DELETE FROM symbols WHERE project = ?1 AND file = ?2", project, file)));
}

Result<uint64_t> RuneStore::delete_project(const std::string& project) const {
    auto c = BREK_TRY(conn());
    BREK_TRY(c.execute("DELETE FROM code_edges WHERE project = ?1", project));
    return static_cast<uint64_t>(BREK_TRY(c.execute("DELETE FROM symbols WHERE project = ?1", project)));
}

Result<std::vector<int64_t>> RuneStore::ids_for_file(const std::string& project, const std::string& file) const {
    auto c = BREK_TRY(conn());
    return ids_of(c, "SELECT id FROM symbols WHERE project = ?1 AND file = ?2", project, file);
}

Result<std::vector<int64_t>> RuneStore::ids_for_project(const std::string& project) const {
    auto c = BREK_TRY(conn());
    return ids_of(c, "SELECT id FROM symbols WHERE project = ?1 AND embedding IS NOT NULL", project);
}

Result<std::vector<std::pair<int64_t, Symbol>>> RuneStore::symbols_by_ids(const std::vector<int64_t>& ids) const {
    std::vector<std::pair<int64_t, Symbol>> out;
    if (ids.empty()) return out;
    auto c = BREK_TRY(conn());
    // SQLite's bound-parameter limit is 32766; larger sets go in pieces.
    constexpr size_t kPiece = 30'000;
    std::set<int64_t> done;
    for (size_t start = 0; start < ids.size(); start += kPiece) {
        const size_t end = std::min(ids.size(), start + kPiece);
        std::string sql = "SELECT id, project, file, name, natural_name, doc, body, line FROM symbols WHERE id IN (";
        for (size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
        sql += ")";
        auto stmt = BREK_TRY(c.prepare(sql));
        for (size_t i = start; i < end; ++i) BREK_TRY_VOID(stmt.bind(int(i - start) + 1, ids[i]));
        while (BREK_TRY(stmt.step())) {
            const int64_t id = stmt.int64(0);
            if (!done.insert(id).second) continue;
            if (auto sym = symbol_from(stmt, 1)) out.emplace_back(id, std::move(*sym));
        }
    }
    return out;
}

Result<std::vector<std::tuple<std::string, std::string, uint64_t>>> RuneStore::file_symbol_counts() const {
    auto c = BREK_TRY(conn());
    auto stmt =
        BREK_TRY(c.prepare("SELECT project, file, SUM(n) FROM ("
                           " SELECT project, file, COUNT(*) AS n FROM symbols GROUP BY project, file"
                           " UNION ALL SELECT DISTINCT project, source_file, 0 FROM code_edges"
                           ") GROUP BY project, file ORDER BY project, file"));
    std::vector<std::tuple<std::string, std::string, uint64_t>> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(stmt.text(0), stmt.text(1), static_cast<uint64_t>(stmt.int64(2)));
    return out;
}

Result<std::vector<std::pair<std::string, uint64_t>>> RuneStore::project_symbol_counts() const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare("SELECT project, COUNT(*) FROM symbols GROUP BY project"));
    std::vector<std::pair<std::string, uint64_t>> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(stmt.text(0), static_cast<uint64_t>(stmt.int64(1)));
    return out;
}

Result<std::vector<Symbol>> RuneStore::load_graph_symbols(const std::optional<std::string>& project) const {
    auto c = BREK_TRY(conn());
    auto stmt = BREK_TRY(c.prepare(std::string("SELECT project, file, name, natural_name, doc, body, line FROM symbols ") +
                                   (project ? "WHERE project = ?1 ORDER BY file, line, name"
                                            : "ORDER BY project, file, line, name")));
    if (project) BREK_TRY_VOID(stmt.bind_all(*project));
    std::vector<Symbol> out;
    while (BREK_TRY(stmt.step())) out.push_back(BREK_TRY(symbol_from(stmt, 0)));
    return out;
}

}  // namespace brek::rune
