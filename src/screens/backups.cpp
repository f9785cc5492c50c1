// Safety copies of a screen's database and page in its .backups folder, and
// bringing them back. A restore only ever picks a name from the folder's own
// listing, so no caller-given text becomes a path.

#include "screens/screens.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::screens {

namespace {

constexpr std::array<std::string_view, 5> kPageFiles = {"index.html", "style.css", "app.js", "screen.json",
                                                        "layout.json"};

std::vector<std::string> backup_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder / ".backups", ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(text::utf8_lossy(it->path().filename().string()));
    }
    return out;
}

std::vector<std::string> newest_first(std::vector<std::string> names) {
    std::ranges::sort(names, std::greater<>());
    return names;
}

Result<void> copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

// A name from a listing: "latest" is the first, any other word must be listed as it is.
Result<std::string> choose(const std::vector<std::string>& names, std::string_view which, std::string_view none,
                           std::string_view unknown) {
    if (which == "latest") {
        if (names.empty()) return fail(std::string(none));
        return names.front();
    }
    if (std::ranges::find(names, which) == names.end())
        return fail(fmt::format(fmt::runtime(unknown), which));
    return std::string(which);
}

}  // namespace

std::string sqlite_stamp(sql::Connection& conn, std::string_view pattern) {
    auto stmt = conn.prepare(fmt::format("SELECT strftime('{}','now','localtime')", pattern));
    if (stmt) {
        auto row = stmt->step();
        if (row && *row && stmt->column_type(0) == 3 /* SQLITE_TEXT */) return stmt->text(0);
    }
    return std::to_string(now_nanos());
}

Result<std::string> backup_with(sql::Connection& conn, const fs::path& folder, std::string_view label) {
    const fs::path dir = folder / ".backups";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    std::string name = fmt::format("{}-{}.db", sqlite_stamp(conn, "%Y%m%d-%H%M%S"), label);
    for (int counter = 2; fs::exists(fs::symlink_status(dir / name, ec)); ++counter)
        name = fmt::format("{}-{}-{}.db", sqlite_stamp(conn, "%Y%m%d-%H%M%S"), label, counter);
    auto stmt = conn.prepare("VACUUM INTO ?1");
    if (!stmt) return fail("backup: " + conn.errmsg());
    (void)stmt->bind(1, text::utf8_lossy((dir / name).string()));
    if (auto r = stmt->run(); !r) return fail("backup: " + conn.errmsg());
    return name;
}

Result<std::vector<std::string>> backups_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    std::vector<std::string> db;
    for (auto& n : backup_names(folder))
        if (n.ends_with(".db")) db.push_back(n);
    auto out = newest_first(std::move(db));
    for (auto& n : page_backups(folder)) out.push_back(n);
    return out;
}

std::vector<std::string> page_backups(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& n : backup_names(folder))
        if (n.starts_with("page-")) out.push_back(n);
    return newest_first(std::move(out));
}

Result<void> daily_backup(const fs::path& folder) {
    auto conn = BREK_TRY(open(folder / "data.db"));
    const std::string today = sqlite_stamp(conn, "%Y%m%d");
    for (const auto& n : backup_names(folder))
        if (n.starts_with(today) && n.find("-daily") != std::string::npos) return {};
    BREK_TRY(backup_with(conn, folder, "daily"));
    std::vector<std::string> daily;
    for (auto& n : backup_names(folder))
        if (n.find("-daily") != std::string::npos) daily.push_back(n);
    std::ranges::sort(daily);
    for (size_t i = 0; i + 14 < daily.size(); ++i) {
        std::error_code ec;
        fs::remove(folder / ".backups" / daily[i], ec);
    }
    return {};
}

Result<std::string> backup_page(const fs::path& folder) {
    const std::string name = fmt::format("page-{}", now_nanos());
    const fs::path dir = folder / ".backups" / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    for (auto file : kPageFiles) {
        if (!fs::is_regular_file(folder / file, ec)) continue;
        if (auto r = copy_into(folder / file, dir / file); !r) return fail("page backup: " + r.error().message);
    }
    const auto pages = page_backups(folder);
    for (size_t i = 20; i < pages.size(); ++i) fs::remove_all(folder / ".backups" / pages[i], ec);
    return name;
}

Result<json> restore_in(const fs::path& root, std::string_view id, std::string_view which) {
    const fs::path folder = BREK_TRY(existing(root, id));
    std::vector<std::string> names = BREK_TRY(backups_in(root, id));
    std::erase_if(names, [](const std::string& n) { return !n.ends_with(".db"); });
    const std::string chosen =
        BREK_TRY(choose(names, which, "this screen has no backups", "no backup '{}'; see screen backups"));
    const fs::path source = folder / ".backups" / chosen;
    int64_t version = 0;
    {
        auto check = open_read_only(source);
        if (!check) return fail(check.error().message.substr(std::string_view("open data.db: ").size()));
        version = user_version(*check);
        if (auto n = check->query_int("SELECT count(*) FROM sqlite_master"); !n)
            return fail(fmt::format("{} is not readable: {}", chosen, check->errmsg()));
    }
    std::string saved;
    {
        auto current = BREK_TRY(open(folder / "data.db"));
        saved = BREK_TRY(backup_with(current, folder, "pre-restore"));
    }
    const fs::path incoming = folder / ".data.db.restore";
    BREK_TRY_VOID(copy_into(source, incoming));
    // The copy reaches the disk before it takes the database's name.
    BREK_TRY_VOID(sync_file(incoming));
    std::error_code ec;
    fs::rename(incoming, folder / "data.db", ec);
    if (ec) return fail(ec.message());
    // Journals of the replaced file must not be applied to the restored one.
    fs::remove(folder / "data.db-wal", ec);
    fs::remove(folder / "data.db-shm", ec);
    stamp(root, id, "restore");
    return json{{"id", id}, {"restored", chosen}, {"version", version}, {"previous_saved_as", saved}};
}

Result<json> restore_page_in(const fs::path& root, std::string_view id, std::string_view which) {
    const fs::path folder = BREK_TRY(existing(root, id));
    const auto pages = page_backups(folder);
    const std::string chosen =
        BREK_TRY(choose(pages, which, "this screen has no earlier page", "no page backup '{}'; see screen backups"));
    const std::string saved = BREK_TRY(backup_page(folder));
    const fs::path from = folder / ".backups" / chosen;
    std::error_code ec;
    for (auto file : kPageFiles)
        if (fs::is_regular_file(from / file, ec)) BREK_TRY_VOID(copy_into(from / file, folder / file));
    if (!fs::exists(from / "layout.json", ec) && fs::exists(folder / "layout.json", ec)) {
        fs::remove(folder / "layout.json", ec);
        if (ec) return fail(ec.message());
    }
    stamp(root, id, "update");
    return json{{"id", id}, {"restored", chosen}, {"previous_saved_as", saved}};
}

}  // namespace brek::screens
