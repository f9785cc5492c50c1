// Changing a screen's tables without losing the user's data: every migration
// is backed up first and tried on a copy; what the copy would lose is measured
// row by row against the backup, and a change that loses anything waits in
// .pending for the user's yes to exactly that SQL. Also the manual backup, the
// removal into .trash, the user's answer and the app's page files.

#include "screens/screens.h"

#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

namespace brek::screens {

namespace {

std::string plural(int64_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

Result<int64_t> count(sql::Connection& conn, const std::string& sql) {
    auto n = conn.query_int(sql);
    if (!n) return fail(n.error().message);
    return n->value_or(0);
}

Result<std::vector<std::string>> columns_of(sql::Connection& conn, const std::string& table, std::string_view schema) {
    auto stmt = conn.prepare(fmt::format("SELECT name FROM pragma_table_info(?1, '{}')", schema));
    if (!stmt) return fail(stmt.error().message);
    BREK_TRY_VOID(stmt->bind(1, table));
    std::vector<std::string> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error().message);
        if (!*row) break;
        out.push_back(stmt->text(0));
    }
    return out;
}

Result<json> read_json_file(const fs::path& path) {
    auto bytes = paths::read_file(path);
    if (!bytes) return fail("unreadable");
    json value = json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return fail("not JSON");
    return value;
}

// The answer beside a request: exactly "yes" or "no" after trimming, else none.
std::optional<bool> read_answer(const fs::path& pending, std::string_view token) {
    auto bytes = paths::read_file(pending / fmt::format("{}.answer", token));
    if (!bytes) return std::nullopt;
    const std::string_view word = text::trim_unicode(*bytes);
    if (word == "yes") return true;
    if (word == "no") return false;
    return std::nullopt;
}

}  // namespace

bool valid_token(std::string_view token) {
    if (token.empty() || token.size() > 32) return false;
    return std::ranges::all_of(token, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string migration_file_name(int64_t version, std::string_view label) {
    std::string part = slug(label);
    std::ranges::replace(part, '-', '_');
    if (part.empty()) part = "change";
    return fmt::format("{:03}_{}.sql", version, part);
}

Result<std::vector<std::string>> data_loss(sql::Connection& conn) {
    std::vector<std::string> tables;
    {
        auto stmt = conn.prepare(
            "SELECT name FROM pre.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name <> ?1 "
            "ORDER BY name");
        if (!stmt) return fail(stmt.error().message);
        BREK_TRY_VOID(stmt->bind(1, std::string_view("_changes")));
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error().message);
            if (!*row) break;
            tables.push_back(stmt->text(0));
        }
    }
    std::vector<std::string> lines;
    for (const auto& table : tables) {
        const std::string quoted = qi(table);
        const int64_t n = BREK_TRY(count(conn, fmt::format("SELECT count(*) FROM pre.{}", quoted)));
        const auto before = BREK_TRY(columns_of(conn, table, "pre"));
        const auto after = BREK_TRY(columns_of(conn, table, "main"));
        if (after.empty()) {
            if (n != 0) lines.push_back(fmt::format("table {} removed, with its {}", table, plural(n, "row")));
            continue;
        }
        std::vector<std::string> kept;
        for (const auto& column : before) {
            if (std::ranges::find(after, column) != after.end()) {
                kept.push_back(qi(column));
                continue;
            }
            const int64_t m = BREK_TRY(
                count(conn, fmt::format("SELECT count(*) FROM pre.{} WHERE {} IS NOT NULL", quoted, qi(column))));
            if (m > 0) lines.push_back(fmt::format("column {}.{} removed, with {}", table, column, plural(m, "value")));
        }
        if (n != 0 && !kept.empty()) {
            const std::string cols = fmt::format("{}", fmt::join(kept, ", "));
            const int64_t k = BREK_TRY(count(
                conn, fmt::format("SELECT count(*) FROM (SELECT {0} FROM pre.{1} EXCEPT SELECT {0} FROM main.{1})",
                                  cols, quoted)));
            if (k > 0) lines.push_back(fmt::format("{}: {} removed or changed", table, plural(k, "row")));
        }
    }
    return lines;
}

Result<std::vector<std::string>> trial_loss(const fs::path& folder, std::string_view backup, std::string_view sql,
                                            int64_t version) {
    const fs::path pending = folder / ".pending";
    std::error_code ec;
    fs::create_directories(pending, ec);
    if (ec) return fail(ec.message());
    const fs::path trial = pending / fmt::format("trial-{}.db", now_nanos());
    const fs::path source = folder / ".backups" / std::string(backup);
    fs::copy_file(source, trial, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("trial copy: {}", ec.message()));
    auto result = [&]() -> Result<std::vector<std::string>> {
        auto conn = BREK_TRY(open(trial));
        BREK_TRY_VOID(apply_migration(conn, sql, version));
        // The core's own attach, made outside the migration's authorizer.
        auto attach = conn.prepare("ATTACH DATABASE ?1 AS pre");
        if (!attach) return fail(attach.error().message);
        BREK_TRY_VOID(attach->bind(1, text::utf8_lossy(source.string())));
        if (auto ran = attach->run(); !ran) return fail(ran.error().message);
        return data_loss(conn);
    }();
    fs::remove(trial, ec);
    return result;
}

void clear_pending(const fs::path& folder, std::string_view token) {
    if (!valid_token(token)) return;
    std::error_code ec;
    fs::remove(folder / ".pending" / fmt::format("{}.json", token), ec);
    fs::remove(folder / ".pending" / fmt::format("{}.answer", token), ec);
}

Result<json> migrate_in(const fs::path& root, std::string_view id, std::string_view label, std::string_view sql,
                        std::optional<std::string_view> approval, std::optional<std::string_view> reason) {
    const fs::path folder = BREK_TRY(existing(root, id));
    BREK_TRY_VOID(check_migration_sql(sql, true));
    const fs::path pending = folder / ".pending";
    bool approved = false;
    if (approval) {
        if (!valid_token(*approval)) return fail("approval: not a token from migrate");
        auto request = read_json_file(pending / fmt::format("{}.json", *approval));
        if (!request)
            return fail(
                "approval: no such request (it was answered and used, or never made). Call migrate without "
                "approval to ask again.");
        const json* asked = request->is_object() && request->contains("sql") ? &(*request)["sql"] : nullptr;
        if (!asked || !asked->is_string() || asked->get_ref<const std::string&>() != sql)
            return fail(
                "approval: the user was asked about different SQL. Call migrate without approval to ask about "
                "this one.");
        const auto answer = read_answer(pending, *approval);
        if (!answer)
            return json{{"id", id},
                        {"waiting_for_user", true},
                        {"approval", *approval},
                        {"note",
                         "The user has not answered yet. Nothing was changed. Call migrate again with the same sql "
                         "and approval in a little while."}};
        if (!*answer) {
            clear_pending(folder, *approval);
            stamp(root, id, "answer");
            return fail(
                "The user said no to this change, so nothing was changed. Find a way that keeps the data, or ask "
                "them what they want.");
        }
        approved = true;
    }

    auto conn = BREK_TRY(open(folder / "data.db"));
    const int64_t from = user_version(conn);
    const int64_t next = from + 1;
    const std::string backup = BREK_TRY(backup_with(conn, folder, fmt::format("pre-{:03}", next)));

    if (!approved) {
        const auto loss = BREK_TRY(trial_loss(folder, backup, sql, next));
        if (!loss.empty()) {
            const uint64_t at = now_nanos();
            const std::string token = fmt::format("{:x}", at);
            auto config = read_config_in(root, id);
            json request{{"at", at},
                         {"backup", backup},
                         {"id", id},
                         {"label", label},
                         {"loss", loss},
                         {"reason", reason.value_or("")},
                         {"sql", sql},
                         {"title", config ? config->name : std::string(id)},
                         {"token", token}};
            std::error_code ec;
            fs::create_directories(pending, ec);
            if (ec) return fail(ec.message());
            BREK_TRY_VOID(write(pending / fmt::format("{}.json", token),
                                request.dump(-1, ' ', false, json::error_handler_t::replace)));
            stamp(root, id, "confirm");
            return json{{"id", id},
                        {"needs_user", true},
                        {"approval", token},
                        {"loss", loss},
                        {"backup", backup},
                        {"note",
                         "This change would lose data, so nothing was changed. Brek is asking the user now, showing "
                         "the lines in `loss` and your `reason`. Wait for their answer, then call migrate again with "
                         "the same sql and approval. If they say no, keep the data."}};
        }
    }

    BREK_TRY_VOID(apply_migration(conn, sql, next));
    conn.close();
    const std::string file = migration_file_name(next, label);
    std::error_code ec;
    fs::create_directories(folder / "migrations", ec);
    BREK_TRY_VOID(write(folder / "migrations" / file, sql));
    if (approval) clear_pending(folder, *approval);
    stamp(root, id, "migrate");
    return json{{"id", id},       {"from_version", from}, {"version", next},
                {"file", file},   {"backup", backup},     {"approved_by_user", approved}};
}

std::vector<json> pending_in(const fs::path& root) {
    std::vector<json> out;
    for (const auto& screen : list_in(root)) {
        const fs::path pending = root / screen.id / ".pending";
        std::error_code ec;
        for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = text::utf8_lossy(it->path().filename().string());
            if (!name.ends_with(".json")) continue;
            const std::string token = name.substr(0, name.size() - 5);
            if (!valid_token(token)) continue;
            std::error_code answer_ec;
            if (fs::exists(pending / fmt::format("{}.answer", token), answer_ec)) continue;
            if (auto value = read_json_file(it->path())) out.push_back(std::move(*value));
        }
    }
    return out;
}

std::vector<json> pending() { return pending_in(root()); }

Result<json> backup_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    auto conn = BREK_TRY(open(folder / "data.db"));
    const std::string name = BREK_TRY(backup_with(conn, folder, "manual"));
    return json{{"id", id}, {"backup", name}};
}

Result<json> remove_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    const fs::path trash = root / ".trash";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return fail(ec.message());
    const fs::path target = trash / fmt::format("{}-{}", id, now_nanos() / 1'000'000);
    // A rename, never a delete: what the user built stays recoverable.
    fs::rename(folder, target, ec);
    if (ec) return fail(ec.message());
    stamp(root, id, "remove");
    return json{{"id", id}, {"moved_to", text::utf8_lossy(target.string())}};
}

Result<void> answer_in(const fs::path& root, std::string_view id, std::string_view token, bool yes) {
    const fs::path folder = BREK_TRY(existing(root, id));
    if (!valid_token(token)) return fail("no such request");
    std::error_code ec;
    if (!fs::is_regular_file(folder / ".pending" / fmt::format("{}.json", token), ec)) return fail("no such request");
    BREK_TRY_VOID(write(folder / ".pending" / fmt::format("{}.answer", token), yes ? "yes" : "no"));
    stamp(root, id, "answer");
    return {};
}

std::optional<Asset> asset_in(const fs::path& root, std::string_view id, std::string_view name) {
    if (name.empty() || name == "index.html") {
        auto page = page_html_in(root, id);
        if (!page) return std::nullopt;
        return Asset{"text/html; charset=utf-8", std::move(*page)};
    }
    if (name.front() == '.') return std::nullopt;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return std::nullopt;
    const size_t dot = name.rfind('.');
    const std::string ext = text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"json", "application/json"},
    }};
    auto type = std::ranges::find(kTypes, ext, &std::pair<std::string_view, std::string_view>::first);
    if (type == kTypes.end()) return std::nullopt;
    // The configuration is never served, in whatever letter case it is asked for.
    if (text::ascii_lower(name) == "screen.json") return std::nullopt;
    auto folder = existing(root, id);
    if (!folder) return std::nullopt;
    auto bytes = paths::read_file(*folder / std::string(name));
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return Asset{std::string(type->second), std::move(*bytes)};
}

}  // namespace brek::screens
