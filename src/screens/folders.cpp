// Where screens live, what their configuration holds, how they are listed,
// opened and announced.

#include "screens/screens.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace brek::screens {

namespace {

// Every screen connection: no schema tricks (writable schema, corrupting
// pragmas) and no extension loading, whatever a statement asks for.
Result<sql::Connection> harden(sqlite3* db, int rc) {
    sql::Connection conn(db);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return fail("open data.db: " + message);
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(db, 0);
    if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db)));
    return conn;
}

Result<sql::Connection> open_with(const fs::path& path, int flags) {
    const std::string p = path.string();
    if (p.find('\0') != std::string::npos) return fail("open data.db: the path holds a NUL byte");
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
    return harden(db, rc);
}

std::optional<std::string> opt_string(const json& v, std::string_view name, std::string& error) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) {
        error = std::string(name) + ": expected a string or null";
        return std::nullopt;
    }
    return v.get<std::string>();
}

bool string_list(const json& v, std::string_view name, std::vector<std::string>& out, std::string& error) {
    if (!v.is_array()) {
        error = std::string(name) + ": expected an array of strings";
        return false;
    }
    for (const auto& item : v) {
        if (!item.is_string()) {
            error = std::string(name) + ": expected an array of strings";
            return false;
        }
        out.push_back(item.get<std::string>());
    }
    return true;
}

}  // namespace

fs::path root() {
    if (const char* dir = std::getenv("BREK_SCREENS_DIR")) return fs::path(dir);
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".brek" / "screens";
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 40 || id[0] == '-') return false;
    return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<fs::path> existing(const fs::path& root, std::string_view id) {
    if (!valid_id(id)) return fail(fmt::format("'{}' is not a screen id (lowercase letters, digits, hyphens)", id));
    fs::path folder = root / std::string(id);
    std::error_code ec;
    if (!fs::is_regular_file(folder / "screen.json", ec)) return fail(fmt::format("no screen '{}'", id));
    return folder;
}

uint64_t now_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : uint64_t(ns);
}

std::string slug(std::string_view title) {
    const std::string lower = screens_kit::unicode_lower(text::trim_unicode(title));
    std::string out;
    for (char32_t c : text::to_utf32(lower)) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            out += char(c);
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() > 40) out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

nlohmann::ordered_json config_json(const ScreenConfig& c) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["icon"] = c.icon;
    j["voice"] = c.voice;
    j["shortcut"] = c.shortcut ? nlohmann::ordered_json(*c.shortcut) : nlohmann::ordered_json(nullptr);
    j["reads"] = c.reads;
    j["refresh"] = c.refresh ? nlohmann::ordered_json(*c.refresh) : nlohmann::ordered_json(nullptr);
    if (c.notifications) j["notifications"] = nlohmann::ordered_json::parse(c.notifications->dump());
    if (c.agent_pass) j["agent_pass"] = nlohmann::ordered_json::parse(c.agent_pass->dump());
    if (c.call_brief) j["call_brief"] = *c.call_brief;
    return j;
}

std::string config_text(const ScreenConfig& config) {
    return config_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<ScreenConfig> config_from_json(const json& v) {
    if (!v.is_object()) return fail("expected an object");
    ScreenConfig c;
    std::string error;
    auto take_string = [&](const char* key, std::string& out) {
        if (const json* m = brek::json::member(v, key)) {
            if (!m->is_string())
                error = std::string(key) + ": expected a string";
            else
                out = m->get<std::string>();
        }
    };
    take_string("name", c.name);
    if (error.empty()) take_string("icon", c.icon);
    if (error.empty())
        if (const json* m = brek::json::member(v, "voice")) string_list(*m, "voice", c.voice, error);
    if (error.empty())
        if (const json* m = brek::json::member(v, "shortcut")) c.shortcut = opt_string(*m, "shortcut", error);
    if (error.empty())
        if (const json* m = brek::json::member(v, "reads")) string_list(*m, "reads", c.reads, error);
    if (error.empty())
        if (const json* m = brek::json::member(v, "refresh")) c.refresh = opt_string(*m, "refresh", error);
    if (error.empty())
        if (const json* m = brek::json::member(v, "notifications"); m && !m->is_null()) c.notifications = *m;
    if (error.empty())
        if (const json* m = brek::json::member(v, "agent_pass"); m && !m->is_null()) c.agent_pass = *m;
    if (error.empty())
        if (const json* m = brek::json::member(v, "call_brief"); m && !m->is_null()) {
            if (!m->is_string())
                error = "call_brief: expected a string";
            else
                c.call_brief = m->get<std::string>();
        }
    if (!error.empty()) return fail(error);
    return c;
}

Result<ScreenConfig> parse_config(std::string_view text) {
    auto parsed = brek::json::parse_strict(text);
    if (!parsed) return fail(parsed.error().message);
    return config_from_json(*parsed);
}

json info_json(const ScreenInfo& info) {
    return json{{"id", info.id},
                {"title", info.title},
                {"icon", info.icon},
                {"voice", info.voice},
                {"shortcut", info.shortcut ? json(*info.shortcut) : json(nullptr)},
                {"version", info.version}};
}

Result<ScreenConfig> read_config_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    auto bytes = paths::read_file(folder / "screen.json", 4 * 1024 * 1024);
    if (!bytes) return fail(system_text(bytes.error()));
    auto config = parse_config(*bytes);
    if (!config) return fail("screen.json: " + config.error().message);
    return config;
}

std::vector<ScreenInfo> list_in(const fs::path& root) {
    std::vector<ScreenInfo> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::utf8_lossy(it->path().filename().string());
        if (!valid_id(name)) continue;
        auto config = read_config_in(root, name);
        if (!config) continue;
        ScreenInfo info;
        info.id = name;
        info.title = config->name.empty() ? name : config->name;
        info.icon = config->icon;
        info.voice = config->voice;
        info.shortcut = config->shortcut;
        std::error_code exists_ec;
        if (fs::exists(it->path() / "data.db", exists_ec))
            if (auto conn = open_read_only(it->path() / "data.db")) info.version = user_version(*conn);
        out.push_back(std::move(info));
    }
    std::ranges::stable_sort(out, [](const ScreenInfo& a, const ScreenInfo& b) {
        return screens_kit::unicode_lower(a.title) < screens_kit::unicode_lower(b.title);
    });
    return out;
}

std::vector<ScreenInfo> list() { return list_in(root()); }

Result<sql::Connection> open(const fs::path& path) {
    auto conn = BREK_TRY(open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    if (auto r = conn.exec("PRAGMA foreign_keys=ON;"); !r) return fail(conn.errmsg());
    return conn;
}

Result<sql::Connection> open_read_only(const fs::path& path) {
    return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

int64_t user_version(sql::Connection& conn) {
    auto v = conn.query_int("PRAGMA user_version");
    return v && *v ? **v : 0;
}

std::optional<std::vector<std::string>> phrases(const json& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        std::string t(text::trim_unicode(value.get<std::string>()));
        if (!t.empty()) out.push_back(std::move(t));
        return out;
    }
    if (!value.is_array()) return std::nullopt;
    for (const auto& item : value) {
        if (!item.is_string()) continue;
        std::string t(text::trim_unicode(item.get<std::string>()));
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::string normalize_phrase(std::string_view phrase) {
    std::u32string mapped = text::to_utf32(screens_kit::unicode_lower(phrase));
    for (auto& c : mapped)
        if (!screens_kit::is_unicode_alnum(c)) c = U' ';
    const std::string spaced = text::from_utf32(mapped);
    std::string out;
    for (auto word : text::unicode_words(spaced)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

Result<fs::path> stage(const fs::path& path, std::string_view bytes) {
    auto failed = [&](int err) { return fail(fmt::format("{}: {}", path.string(), system_text(err))); };
    const fs::path tmp = path.parent_path() / fmt::format(".{}.tmp-{}", path.filename().string(), now_nanos());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failed(err);
        }
        done += size_t(n);
    }
    // A crash after the rename must not leave an empty file in the page's place.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failed(err);
    }
    return tmp;
}

Result<void> put_staged(const fs::path& staged, const fs::path& path) {
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(staged.c_str());
        return fail(fmt::format("{}: {}", path.string(), system_text(err)));
    }
    return {};
}

Result<void> write(const fs::path& path, std::string_view bytes) {
    const fs::path staged = BREK_TRY(stage(path, bytes));
    return put_staged(staged, path);
}

Result<void> sync_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_text(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(system_text(err));
    return {};
}

void stamp(const fs::path& root, std::string_view id, std::string_view word) {
    auto body = brek::json::Writer().num("at", now_nanos()).str("id", id).str("what", word).finish();
    if (!body) return;
    const fs::path tmp = root / ".changed.tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = ::write(fd, body->data(), body->size()) == ssize_t(body->size());
    ::close(fd);
    if (ok) ::rename(tmp.c_str(), (root / ".changed").c_str());
}

Result<json> open_in(const fs::path& root, std::string_view id) {
    BREK_TRY(existing(root, id));
    stamp(root, id, "open");
    return json{{"id", id}, {"opened", true}, {"note", "Brek shows it in the main area if the app is running."}};
}

}  // namespace brek::screens
