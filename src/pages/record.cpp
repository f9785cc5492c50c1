#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "pages/pages.h"
#include "pages_core/guards.h"
#include "pages_core/keep.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fs = std::filesystem;

namespace brek::pages {
namespace {

constexpr std::string_view kLog = "brek::pages";

std::string file_sha256(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    digest::Sha256Stream hash;
    std::string buf(1 << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return hash.finish_hex();
}

std::string refs_json(const std::vector<std::string>& refs) { return nlohmann::json(refs).dump(); }

std::tm local(double seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

}  // namespace

fs::path root() {
    // Beside sessions.db in the application's data folder.
    if (auto dir = paths::app_support_dir()) return *dir / "pages";
    return paths::home() / ".local/share/BrekTerminal/pages";
}

std::string month_dir(double now) {
    const std::tm tm = local(now);
    return fmt::format("{}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string when(double seconds) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = local(seconds);
    const std::tm today = local(static_cast<double>(std::time(nullptr)));
    const std::string year = tm.tm_year == today.tm_year ? "" : fmt::format(" {}", tm.tm_year + 1900);
    return fmt::format("{} {}{} {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min);
}

nlohmann::json entry_json(const pages_core::Entry& e, const std::optional<std::string>& base_url) {
    nlohmann::json j = nlohmann::json::object();  // nlohmann keeps object keys in byte order
    j["id"] = e.id;
    j["title"] = e.title;
    j["about"] = e.about;
    j["project"] = e.project;
    j["agent"] = e.agent;
    j["mac"] = e.mac;
    j["kind"] = e.kind;
    j["goal"] = e.goal ? nlohmann::json(fmt::format("G-{}", *e.goal)) : nlohmann::json(nullptr);
    j["shown"] = when(e.at);
    j["path"] = text::utf8_lossy((e.base_dir / e.main_file).string());
    if (base_url) {
        std::string base = *base_url;
        while (base.ends_with('/')) base.pop_back();
        j["url"] = fmt::format("{}/p/{}/{}", base, e.id, pages_core::url_path(e.main_file));
    } else {
        j["url"] = nullptr;
    }
    return j;
}

Result<std::optional<int64_t>> record_into(sql::Connection& conn, const fs::path& root_dir, const fs::path& path,
                                           const Labels& labels, double now) {
    if (auto made = create_table(conn); !made) return fail(made.error().message);
    const std::string path_text = text::utf8_lossy(path.string());
    if (pages_core::is_secret(path_text) || !pages_core::regular_size(path)) return std::optional<int64_t>{};
    const std::string sha = file_sha256(path);

    const auto earlier = conn.query_int(
        "SELECT id FROM pages WHERE original_path = ?1 AND sha256 = ?2 ORDER BY id DESC LIMIT 1", path_text, sha);
    if (!earlier) return fail(earlier.error().message);
    if (*earlier) {
        const int64_t id = **earlier;
        if (auto row = conn.prepare("SELECT copied, base_dir FROM pages WHERE id = ?1"); row && row->bind(1, id)) {
            if (auto more = row->step(); more && *more && row->int64(0) == 1) {
                const fs::path base = row->text(1);
                row->reset();
                if (auto kept = pages_core::keep(path, base); !kept)
                    log::warn(kLog, "pages: {} not copied again ({}): {}", id, path_text, kept.error().message);
                else if (kept->copied)
                    (void)conn.execute("UPDATE pages SET refs = ?1 WHERE id = ?2", refs_json(kept->refs), id);
            }
        }
        auto updated = conn.execute(
            "UPDATE pages SET shown_at = ?1, shown_count = shown_count + 1, "
            "about = CASE WHEN ?2 = '' THEN about ELSE ?2 END, goal_id = COALESCE(?3, goal_id) WHERE id = ?4",
            now, labels.about, labels.goal_id, id);
        if (!updated) return fail(updated.error().message);
        return std::optional<int64_t>{id};
    }

    const std::string kind = pages_core::kind_of(path);
    std::string name = path.filename().string();
    if (name.empty()) name = "file";
    name = text::utf8_lossy(name);
    std::string content;
    if ((kind == "page" || kind == "markdown") && *pages_core::regular_size(path) < pages_core::kScanLimit)
        if (auto body = paths::read_file(path, pages_core::kScanLimit)) content = text::utf8_lossy(*body);
    const std::string title = pages_core::title_of(name, content, kind);
    std::string about = text::trim(labels.about);
    if (about.empty())
        if (auto heading = pages_core::first_heading(content, kind); heading && *heading != title) about = *heading;
    const std::string base_dir = text::utf8_lossy(path.parent_path().string());

    auto inserted = conn.execute(
        "INSERT INTO pages (title, about, project, goal_id, agent, mac, kind, original_path, base_dir, main_file, "
        "sha256, created_at, shown_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        title, about, labels.project, labels.goal_id, labels.agent, labels.mac, kind, path_text, base_dir, name, sha, now);
    if (!inserted) return fail(inserted.error().message);
    const int64_t id = conn.last_insert_rowid();
    const fs::path dest = root_dir / month_dir(now) / std::to_string(id);
    auto kept = pages_core::keep(path, dest);
    if (!kept) {
        log::warn(kLog, "pages: {} kept as a link only ({}): {}", id, path_text, kept.error().message);
        return std::optional<int64_t>{id};
    }
    auto updated = conn.execute(
        "UPDATE pages SET base_dir = ?1, main_file = ?2, refs = ?3, copied = ?4, bytes = ?5 WHERE id = ?6",
        text::utf8_lossy(kept->base_dir.string()), kept->main_file, refs_json(kept->refs), kept->copied,
        static_cast<int64_t>(kept->bytes), id);
    if (!updated) return fail(updated.error().message);
    return std::optional<int64_t>{id};
}

}  // namespace brek::pages
