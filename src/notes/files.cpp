#include "notes/notes.h"

#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "note_assets/note_assets.h"
#include "notes/unicode.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brek::notes {
namespace fs = std::filesystem;

namespace {

std::function<int64_t()>& clock_slot() {
    static std::function<int64_t()> clock;
    return clock;
}

// Choosing a free id and writing its file happen under one lock, so two new
// notes of the same title in the same second never claim the same file.
std::mutex& new_note_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) return out;
        start = nl + 1;
    }
}

Result<void> check_id(std::string_view id) {
    if (!valid_id(id)) return fail(fmt::format("'{}' is not a note id", id));
    return {};
}

Result<void> write_note_file(const Folder& folder, std::string_view id, std::string_view text) {
    const fs::path tmp = folder / (std::string(id) + ".md.tmp");
    const fs::path dest = folder / (std::string(id) + ".md");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("{}: {}", tmp.string(), system_text(errno)));
        out.write(text.data(), std::streamsize(text.size()));
        out.flush();
        if (!out) {
            const int err = errno;
            std::error_code ec;
            fs::remove(tmp, ec);
            return fail(fmt::format("{}: {}", tmp.string(), system_text(err)));
        }
    }
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        const int err = errno;
        std::error_code ec;
        fs::remove(tmp, ec);
        return fail(fmt::format("{}: {}", tmp.string(), system_text(err)));
    }
    return {};
}

Result<void> delete_rows(sql::Connection& conn, std::string_view id) {
    for (const char* stmt : {"DELETE FROM notes WHERE id = ?1", "DELETE FROM chunks WHERE note_id = ?1",
                             "DELETE FROM notes_fts WHERE id = ?1", "DELETE FROM pictures WHERE note_id = ?1"})
        BREK_TRY(conn.execute(stmt, id));
    return {};
}

}  // namespace

namespace detail {
void set_clock(std::function<int64_t()> clock) { clock_slot() = std::move(clock); }
}  // namespace detail

Folder root() {
    if (const char* env = std::getenv("BREK_NOTES_DIR"); env && text::is_valid_utf8(env) && !text::trim(env).empty())
        return Folder(env);
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const bool xdg_set = xdg && xdg[0] == '/' && text::is_valid_utf8(xdg);
    if (!xdg_set && !std::getenv("HOME")) {
        // Without a home folder the notes stay in this user's private run-time folder, never loose in /tmp.
        if (auto rt = paths::runtime_dir()) return *rt / "BrekTerminal" / "notes";
    }
    if (auto dir = paths::app_support_dir()) return *dir / "notes";
    return (xdg_set ? Folder(xdg) : paths::home() / ".local" / "share") / "BrekTerminal" / "notes";
}

int64_t now_secs() {
    if (const auto& clock = clock_slot()) return clock();
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : secs;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string title_of(std::string_view text) {
    for (auto line : split_lines(text)) {
        const auto trimmed = unicode::decode(line);
        auto t = unicode::trim(trimmed);
        if (t.empty()) continue;
        while (!t.empty() && t.front() == U'#') t.remove_prefix(1);
        t = unicode::trim(t);
        if (t.empty()) return "Untitled";
        return unicode::encode(t.substr(0, 80));
    }
    return "Untitled";
}

std::string new_id(std::string_view title, int64_t seconds) {
    const auto lowered = unicode::lower(unicode::decode(title));
    std::string dashed;
    for (char32_t c : lowered) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        dashed += keep ? static_cast<char>(c) : '-';
    }
    std::string slug;
    size_t pieces = 0;
    for (size_t i = 0; i < dashed.size() && pieces < 6;) {
        const auto end = std::min(dashed.find('-', i), dashed.size());
        if (end > i) {
            if (!slug.empty()) slug += '-';
            slug += dashed.substr(i, end - i);
            ++pieces;
        }
        i = end + 1;
    }
    if (slug.size() > 40) slug.resize(40);
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds(seconds)};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()),
                                          unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                          hms.seconds().count());
    return slug.empty() ? stamp : stamp + "-" + slug;
}

std::string content_hash(std::string_view text) { return digest::sha256_hex(text); }

std::string snippet(std::string_view body, std::string_view title) {
    std::string joined;
    for (auto line : split_lines(body)) {
        const std::string t = unicode::trim(line);
        if (t.empty() || note_assets::is_image_line(t)) continue;
        const auto without_marks = unicode::trim(std::string_view(t).substr(std::min(t.find_first_not_of('#'), t.size())));
        if (without_marks == title) continue;
        if (!joined.empty()) joined += ' ';
        joined += t;
    }
    const auto chars = unicode::decode(joined);
    if (chars.size() <= 140) return joined;
    return unicode::encode(std::u32string_view(chars).substr(0, 140)) + "\u2026";
}

Result<json> save_in(const Folder& folder, const std::optional<std::string>& id, std::string_view text) {
    if (unicode::trim(text).empty()) return fail("the note is empty");
    if (text.size() > kMaxBytes) return fail(fmt::format("the note is {} bytes; the cap is {}", text.size(), kMaxBytes));
    // The index and the search pieces are text; bytes that are not would be mangled on the way back.
    if (!text::is_valid_utf8(text)) return fail("the note is not UTF-8 text");
    if (text.find('\0') != std::string_view::npos) return fail("the note holds a NUL character");
    auto conn = BREK_TRY(open_index(folder));
    const int64_t now = now_secs();
    std::string note_id;
    int64_t created = now;
    if (id) {
        BREK_TRY_VOID(check_id(*id));
        note_id = *id;
        if (auto at = BREK_TRY(conn.query_int("SELECT created_at FROM notes WHERE id = ?1", note_id))) created = *at;
        BREK_TRY_VOID(write_note_file(folder, note_id, text));
    } else {
        std::lock_guard lock(new_note_mutex());
        const std::string base = new_id(title_of(text), now);
        note_id = base;
        for (int n = 2; fs::exists(folder / (note_id + ".md")); ++n) note_id = base + "-" + std::to_string(n);
        BREK_TRY_VOID(write_note_file(folder, note_id, text));
    }
    const int64_t pending = BREK_TRY(index_text(conn, note_id, text, created, now));
    if (pending > 0) kick();
    return json{{"id", note_id}, {"title", title_of(text)}, {"pending_chunks", pending}};
}

Result<json> get_in(const Folder& folder, std::string_view id) {
    BREK_TRY_VOID(check_id(id));
    auto conn = BREK_TRY(open_index(folder));
    auto stmt = BREK_TRY(conn.prepare("SELECT id, title, body, updated_at FROM notes WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return fail(fmt::format("no note '{}'", id));
    return json{{"id", stmt.text(0)}, {"title", stmt.text(1)}, {"text", stmt.text(2)}, {"updated_at", stmt.int64(3)}};
}

Result<json> list_in(const Folder& folder, int64_t limit) {
    auto conn = BREK_TRY(open_index(folder));
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT id, title, body, updated_at, vec IS NOT NULL FROM notes ORDER BY updated_at DESC, id DESC LIMIT ?1"));
    BREK_TRY_VOID(stmt.bind(1, limit));
    json out = json::array();
    for (;;) {
        auto row = stmt.step();
        if (!row) break;  // a row that cannot be read ends what can be listed
        if (!*row) break;
        const std::string title = stmt.text(1);
        out.push_back(json{{"id", stmt.text(0)},
                           {"title", title},
                           {"snippet", snippet(stmt.text(2), title)},
                           {"updated_at", stmt.int64(3)},
                           {"linked", stmt.int64(4) != 0}});
    }
    return out;
}

Result<json> delete_in(const Folder& folder, std::string_view id) {
    BREK_TRY_VOID(check_id(id));
    const fs::path trash = folder / ".trash";
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return fail(ec.message());
    const std::string stamp = std::to_string(now_secs());
    const fs::path md = folder / (std::string(id) + ".md");
    if (fs::exists(fs::symlink_status(md))) {
        fs::rename(md, trash / (std::string(id) + "-" + stamp + ".md"), ec);
        if (ec) return fail(ec.message());
    }
    const fs::path assets = folder / (std::string(id) + ".assets");
    if (fs::is_directory(fs::symlink_status(assets))) {
        fs::rename(assets, trash / (std::string(id) + "-" + stamp + ".assets"), ec);
        if (ec) return fail(ec.message());
    }
    auto conn = BREK_TRY(open_index(folder));
    BREK_TRY_VOID(delete_rows(conn, id));
    return json{{"id", id}, {"deleted", true}};
}

Result<json> scan_in(const Folder& folder) {
    auto conn = BREK_TRY(open_index(folder));
    std::map<std::string, std::string> stored;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT id, hash FROM notes"));
        while (BREK_TRY(stmt.step())) stored[stmt.text(0)] = stmt.text(1);
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    std::set<std::string> present;
    int64_t indexed = 0, dropped = 0;
    for (const auto& entry : it) {
        const fs::path& p = entry.path();
        if (p.extension() != ".md") continue;
        const std::string stem = p.stem().string();
        if (!text::is_valid_utf8(stem) || !valid_id(stem)) continue;
        std::error_code fec;
        if (!entry.is_regular_file(fec)) continue;
        auto body = paths::read_file(p, kMaxBytes + 1);
        if (!body || body->size() > kMaxBytes || !text::is_valid_utf8(*body)) continue;
        present.insert(stem);
        const std::string hash = content_hash(*body);
        if (auto s = stored.find(stem); s != stored.end() && s->second == hash) continue;
        int64_t mtime = now_secs();
        if (struct stat st {}; ::stat(p.c_str(), &st) == 0) mtime = st.st_mtime;
        BREK_TRY(index_text(conn, stem, *body, mtime, mtime));
        ++indexed;
    }
    for (const auto& [id, hash] : stored) {
        if (present.contains(id)) continue;
        BREK_TRY_VOID(delete_rows(conn, id));
        ++dropped;
    }
    if (indexed > 0) kick();
    return json{{"indexed", indexed}, {"dropped", dropped}};
}

Result<json> save(const std::optional<std::string>& id, std::string_view text) { return save_in(root(), id, text); }
Result<json> get(std::string_view id) { return get_in(root(), id); }
Result<json> list(int64_t limit) { return list_in(root(), limit); }
Result<json> remove(std::string_view id) { return delete_in(root(), id); }
Result<json> scan() { return scan_in(root()); }

}  // namespace brek::notes
