// Making and changing a screen: creation builds the whole app in a hidden
// staging folder and makes it visible with one rename; an update backs the
// page up first and puts the old files back when the new page fails its checks.

#include "screens/screens.h"

#include "base/paths.h"
#include "base/text.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fcntl.h>
#include <strings.h>

namespace brek::screens {

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Screen</title></head>\n"
    "<body style=\"font:13px -apple-system,system-ui,sans-serif;color:#888;padding:40px\">"
    "This screen is drawn by Brek from its layout. Open it in Brek.</body></html>\n";

constexpr std::array<std::string_view, 15> kSeedForbidden = {
    "DROP",    "ALTER",   "BEGIN",   "CREATE",  "ATTACH",   "DETACH",   "PRAGMA",        "VACUUM",
    "COMMIT",  "REINDEX", "ANALYZE", "RELEASE", "ROLLBACK", "SAVEPOINT", "LOAD_EXTENSION"};

// A migration may shape the main database as it likes but cannot reach past
// it: no attaching, no pragmas (the core sets user_version itself), no
// transactions of its own, no extensions, no other database, and no rows of
// SQLite's own tables, the change record or the app log.
bool bookkeeping(const char* name) {
    return name && (std::string_view(name) == "_changes" || std::string_view(name) == "_log");
}

// SQLite writes its schema and sequence rows itself while it carries out DDL
// (and refuses a statement that names the schema directly); other sqlite_
// tables and the app's bookkeeping are out of a migration's reach.
bool guarded_rows(const char* name) {
    if (bookkeeping(name)) return true;
    if (!name || ::strncasecmp(name, "sqlite_", 7) != 0) return false;
    return ::strcasecmp(name, "sqlite_master") != 0 && ::strcasecmp(name, "sqlite_schema") != 0 &&
           ::strcasecmp(name, "sqlite_sequence") != 0;
}

int migration_authorizer(void*, int action, const char* a, const char* b, const char* database, const char*) {
    // ALTER TABLE names its database first and passes a column where others pass the database.
    if (action == SQLITE_ALTER_TABLE)
        return (a && std::string_view(a) == "main" && !bookkeeping(b)) ? SQLITE_OK : SQLITE_DENY;
    if (database && std::string_view(database) != "main") {
        // Renames and dropped columns make SQLite read its temp schema for triggers to fix.
        const bool temp_schema = std::string_view(database) == "temp" && a &&
                                 ::strcasecmp(a, "sqlite_temp_master") == 0 &&
                                 (action == SQLITE_READ || action == SQLITE_UPDATE);
        return temp_schema ? SQLITE_OK : SQLITE_DENY;
    }
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_PRAGMA:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT: return SQLITE_DENY;
        case SQLITE_FUNCTION: return b && ::strcasecmp(b, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
        case SQLITE_DELETE:
        case SQLITE_UPDATE:
        case SQLITE_INSERT: return guarded_rows(a) ? SQLITE_DENY : SQLITE_OK;
        case SQLITE_DROP_TABLE:
        case SQLITE_CREATE_TABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_TRIGGER: {
            // Index and trigger actions name their table second.
            const char* table = (action == SQLITE_DROP_TABLE || action == SQLITE_CREATE_TABLE) ? a : b;
            return bookkeeping(table) ? SQLITE_DENY : SQLITE_OK;
        }
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_VTABLE: return SQLITE_DENY;
        default: return SQLITE_OK;
    }
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

json plain(const ScreenConfig& config) { return json::parse(config_json(config).dump()); }

Result<void> exec_raw(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return fail(error);
    }
    return {};
}

// A create killed half-way leaves its hidden staging folder; the next create
// of the same id clears those an hour old, never one a live create may own.
void remove_stale_staging(const fs::path& root, std::string_view id) {
    const std::string prefix = fmt::format(".{}.staging-", id);
    constexpr uint64_t kHour = 3600ull * 1000 * 1000 * 1000;
    const uint64_t now = now_nanos();
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const uint64_t made = std::strtoull(digits.c_str(), nullptr, 10);
        std::error_code rm;
        if (made + kHour < now) fs::remove_all(it->path(), rm);
    }
}

}  // namespace

Result<void> apply_migration(sql::Connection& conn, std::string_view sql, int64_t version) {
    sqlite3* db = conn.raw();
    // IMMEDIATE rather than the default kind: the write lock is ours before
    // the agent's statements run, so a busy database fails here, untouched.
    BREK_TRY_VOID(exec_raw(db, "BEGIN IMMEDIATE"));
    sqlite3_set_authorizer(db, migration_authorizer, nullptr);
    auto ran = exec_raw(db, sql);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (!ran) ran = fail(fmt::format("migration {:03}: {}", version, ran.error().message));
    if (ran) ran = exec_raw(db, fmt::format("PRAGMA user_version = {}", version));
    if (ran) ran = exec_raw(db, "COMMIT");
    if (!ran) {
        if (!sqlite3_get_autocommit(db)) (void)exec_raw(db, "ROLLBACK");
        return ran;
    }
    return {};
}

Result<void> ensure_log_table(sql::Connection& conn) {
    return exec_raw(conn.raw(),
                    "CREATE TABLE IF NOT EXISTS _log (id INTEGER PRIMARY KEY, at TEXT NOT NULL DEFAULT "
                    "(strftime('%Y-%m-%d %H:%M:%S','now','localtime')), source TEXT NOT NULL, kind TEXT, "
                    "text TEXT NOT NULL, value TEXT, done_at TEXT, done_by TEXT, result TEXT);"
                    "CREATE INDEX IF NOT EXISTS _log_pending ON _log(done_at, id);");
}

Result<json> create_in(const fs::path& root, const CreateSpec& spec) {
    if (!valid_id(spec.id))
        return fail(fmt::format("'{}' is not a screen id (lowercase letters, digits, hyphens)", spec.id));
    std::error_code ec;
    const fs::path target = root / spec.id;
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail(fmt::format("a screen '{}' already exists; use update or migrate", spec.id));
    fs::create_directories(root, ec);
    if (ec) return fail(ec.message());
    BREK_TRY_VOID(validate_config_in(root, spec.id, spec.config));
    BREK_TRY_VOID(check_migration_sql(spec.init_sql, false));
    remove_stale_staging(root, spec.id);

    const fs::path staging = root / fmt::format(".{}.staging-{}", spec.id, now_nanos());
    fs::create_directories(staging / "migrations", ec);
    if (!ec) fs::create_directories(staging / ".backups", ec);
    if (ec) {
        const std::string error = ec.message();
        fs::remove_all(staging, ec);
        return fail(error);
    }
    auto build = [&]() -> Result<json> {
        BREK_TRY_VOID(write(staging / "screen.json", config_text(spec.config)));
        const bool has_layout = spec.layout.has_value();
        BREK_TRY_VOID(write(staging / "index.html", !blank(spec.html) || !has_layout ? std::string_view(spec.html)
                                                                                     : kPlaceholderPage));
        if (spec.css) BREK_TRY_VOID(write(staging / "style.css", *spec.css));
        if (spec.js) BREK_TRY_VOID(write(staging / "app.js", *spec.js));
        BREK_TRY_VOID(check_page_files(staging));
        BREK_TRY_VOID(write(staging / "migrations" / "001_init.sql", spec.init_sql));

        auto conn = BREK_TRY(open(staging / "data.db"));
        BREK_TRY_VOID(ensure_changes_table(conn));
        BREK_TRY_VOID(ensure_log_table(conn));
        BREK_TRY_VOID(apply_migration(conn, spec.init_sql, 1));

        int64_t seeded = 0;
        if (spec.seed_sql && !blank(*spec.seed_sql)) {
            for (const auto& word : scan(*spec.seed_sql).leading)
                if (std::ranges::find(kSeedForbidden, word) != kSeedForbidden.end())
                    return fail(fmt::format("seed_sql: {} is not allowed; seed rows with INSERT", word));
            const int before = sqlite3_total_changes(conn.raw());
            sqlite3_set_authorizer(conn.raw(), bridge_authorizer, nullptr);
            auto ran = exec_raw(conn.raw(), *spec.seed_sql);
            sqlite3_set_authorizer(conn.raw(), nullptr, nullptr);
            if (!ran) return fail("seed_sql: " + refusal(ran.error().message, *spec.seed_sql));
            seeded = sqlite3_total_changes(conn.raw()) - before;
        }
        json result{{"seeded_rows", seeded}};
        if (has_layout) {
            KitDb db(conn);
            const json layout = BREK_TRY(check_layout(*spec.layout, db));
            BREK_TRY_VOID(write(staging / "layout.json", layout.dump(2, ' ', false, json::error_handler_t::replace)));
            result["layout_components"] = screens_kit::count(layout);
        }
        conn.close();
        // The one step that makes the app visible; it never replaces anything
        // that appeared at the target meanwhile, not even an empty folder.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            if (err == EEXIST)
                return fail(fmt::format("a screen '{}' already exists; use update or migrate", spec.id));
            return fail(system_text(err));
        }
        return result;
    };
    auto built = build();
    if (!built) {
        fs::remove_all(staging, ec);
        return built;
    }
    stamp(root, spec.id, "create");
    json result = std::move(*built);
    result["id"] = spec.id;
    result["path"] = target.string();
    result["url"] = fmt::format("http://127.0.0.1:8423/screens/{}/", spec.id);
    result["version"] = 1;
    return result;
}

Result<json> update_in(const fs::path& root, std::string_view id,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::optional<json>& patch) {
    const fs::path folder = BREK_TRY(existing(root, id));
    for (const auto& [name, content] : files)
        if (name != "index.html" && name != "style.css" && name != "app.js" && name != "layout.json")
            return fail(fmt::format("'{}' is not a page file (index.html, style.css, app.js, layout.json)", name));

    std::vector<std::pair<std::string, std::string>> to_write = files;
    for (auto& [name, content] : to_write) {
        if (name != "layout.json") continue;
        auto conn = BREK_TRY(open_read_only(folder / "data.db"));
        KitDb db(conn);
        const json layout = BREK_TRY(check_layout(content, db));
        const std::string normalised = layout.dump(2, ' ', false, json::error_handler_t::replace);
        for (auto& [other, text] : to_write)
            if (other == "layout.json") text = normalised;
        break;
    }

    ScreenConfig config = BREK_TRY(read_config_in(root, id));
    if (patch) {
        json merged = plain(config);
        if (patch->is_object())
            for (auto it = patch->begin(); it != patch->end(); ++it) merged[it.key()] = *it;
        auto read_back = config_from_json(merged);
        if (!read_back) return fail("screen.json: " + read_back.error().message);
        config = std::move(*read_back);
        BREK_TRY_VOID(validate_config_in(root, id, config));
    }

    const std::string page_backup = BREK_TRY(backup_page(folder));
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [name, content] : to_write) {
        auto old = paths::read_file(folder / name);
        before.emplace_back(name, old ? std::optional<std::string>(*old) : std::nullopt);
    }
    // Every new file is written and flushed before the first one replaces its
    // old version, so a crash in the middle leaves the old page or the new one
    // but for the short run of renames.
    std::vector<fs::path> staged;
    for (const auto& [name, content] : to_write) {
        auto tmp = stage(folder / name, content);
        if (!tmp) {
            for (const auto& p : staged) ::unlink(p.c_str());
            return std::unexpected(tmp.error());
        }
        staged.push_back(*tmp);
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        if (auto put = put_staged(staged[i], folder / to_write[i].first); !put) {
            for (size_t j = i + 1; j < staged.size(); ++j) ::unlink(staged[j].c_str());
            return std::unexpected(put.error());
        }
    }
    if (auto checked = check_page_files(folder); !checked) {
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            std::error_code ec;
            if (it->second)
                (void)write(folder / it->first, *it->second);
            else
                fs::remove(folder / it->first, ec);
        }
        return std::unexpected(checked.error());
    }
    if (patch) BREK_TRY_VOID(write(folder / "screen.json", config_text(config)));
    stamp(root, id, "update");
    json updated = json::array();
    for (const auto& [name, content] : files) updated.push_back(name);
    return json{{"id", id}, {"updated", updated}, {"config", plain(config)}, {"page_backup", page_backup}};
}

Result<json> schema_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    auto conn = BREK_TRY(open_read_only(folder / "data.db"));
    json objects = json::array();
    auto stmt = conn.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    if (!stmt) return fail(conn.errmsg());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(conn.errmsg());
        if (!*row) break;
        objects.push_back({{"type", stmt->text(0)},
                           {"name", stmt->text(1)},
                           {"sql", stmt->is_null(2) ? json(nullptr) : json(stmt->text(2))}});
    }
    return json{{"id", id}, {"version", user_version(conn)}, {"objects", objects}};
}

}  // namespace brek::screens
