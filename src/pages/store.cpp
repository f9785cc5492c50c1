#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "pages/pages.h"
#include "pages_core/library.h"
#include "session_log/db.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace fs = std::filesystem;

namespace brek::pages {
namespace {

constexpr std::string_view kColumns =
    "id, title, about, project, goal_id, agent, mac, kind, base_dir, main_file, refs, shown_at, tags, bytes, "
    "shown_count, copied, original_path";

std::vector<std::string> string_list(const std::string& text_in) {
    std::vector<std::string> out;
    const auto parsed = json::parse(text_in);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& v : *parsed)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

bool contains_lower(const std::string& hay, const std::string& word) { return hay.find(word) != std::string::npos; }

}  // namespace

Result<pages_core::Entry> entry_of(const sql::Statement& row) {
    pages_core::Entry e;
    for (int col : {0, 1, 7, 8, 9, 11})
        if (row.is_null(col)) return fail("pages: a required column is empty");
    e.id = row.int64(0);
    e.title = text::utf8_lossy(row.text(1));
    e.about = text::utf8_lossy(row.text(2));
    e.project = text::utf8_lossy(row.text(3));
    e.goal = row.int64_opt(4);
    e.agent = text::utf8_lossy(row.text(5));
    e.mac = text::utf8_lossy(row.text(6));
    e.kind = row.text(7);
    e.base_dir = row.text(8);
    e.main_file = row.text(9);
    e.refs = string_list(row.text(10));
    e.at = row.real(11);
    e.tags = string_list(row.text_opt(12).value_or("[]"));
    e.bytes = static_cast<uint64_t>(std::max<int64_t>(0, row.int64(13)));
    e.shown = row.is_null(14) ? 1 : row.int64(14);
    e.copied = row.int64(15) != 0;
    e.excerpt = excerpt_of(e.kind, e.base_dir / e.main_file);
    return e;
}

std::string excerpt_of(std::string_view kind, const fs::path& path) {
    if (kind != "text" && kind != "markdown") return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string buf(2048, '\0');
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    std::string out = text::utf8_lossy(buf);
    while (out.ends_with("\xEF\xBF\xBD")) out.resize(out.size() - 3);  // a character cut at the limit
    return out;
}

std::vector<pages_core::Entry> list_into(sql::Connection& conn, std::string_view query, std::string_view project,
                                         size_t limit) {
    std::vector<pages_core::Entry> out;
    if (!create_table(conn)) return out;
    auto stmt = conn.prepare("SELECT " + std::string(kColumns) + " FROM pages ORDER BY shown_at DESC, id DESC");
    if (!stmt) return out;
    std::vector<std::string> words;
    for (auto w : text::unicode_words(query)) words.push_back(text::ascii_lower(w));
    const std::string want_project = text::ascii_lower(project);
    while (out.size() < limit) {
        auto more = stmt->step();
        if (!more || !*more) break;
        auto e = entry_of(*stmt);
        if (!e) continue;
        if (!want_project.empty() && text::ascii_lower(e->project) != want_project) continue;
        if (!words.empty()) {
            std::string tags;
            for (const auto& t : e->tags) tags += (tags.empty() ? "" : " ") + t;
            const std::string hay = text::ascii_lower(e->title + " " + e->about + " " + e->project + " " +
                                                      (e->goal ? "g-" + std::to_string(*e->goal) : "") + " " +
                                                      text::utf8_lossy(stmt->text(16)) + " " + tags);
            if (!std::all_of(words.begin(), words.end(), [&](const std::string& w) { return contains_lower(hay, w); }))
                continue;
        }
        out.push_back(std::move(*e));
    }
    return out;
}

std::optional<pages_core::Entry> get_into(sql::Connection& conn, int64_t id) {
    if (!create_table(conn)) return std::nullopt;
    auto stmt = conn.prepare("SELECT " + std::string(kColumns) + " FROM pages WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id)) return std::nullopt;
    auto more = stmt->step();
    if (!more || !*more) return std::nullopt;
    auto e = entry_of(*stmt);
    if (!e) return std::nullopt;
    return std::move(*e);
}

bool set_tags_into(sql::Connection& conn, int64_t id, const std::vector<std::string>& tags) {
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ",") + t;
    auto parsed = pages_core::parse_tags(joined);
    const auto* list = std::get_if<std::vector<std::string>>(&parsed);
    if (!list || !create_table(conn)) return false;
    const auto changed = conn.execute("UPDATE pages SET tags = ?1 WHERE id = ?2", nlohmann::json(*list).dump(), id);
    return changed && *changed == 1;
}

std::optional<int64_t> goal_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        return v <= uint64_t(INT64_MAX) ? std::optional<int64_t>(int64_t(v)) : std::nullopt;
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (!value.is_string()) return std::nullopt;
    std::string_view t = text::trim(value.get_ref<const std::string&>());
    while (!t.empty() && (t.front() == 'G' || t.front() == 'g')) t.remove_prefix(1);
    while (!t.empty() && t.front() == '-') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    size_t at = (t.front() == '+' || t.front() == '-') ? 1 : 0;
    if (at == t.size()) return std::nullopt;
    for (size_t i = at; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data() + (t.front() == '+' ? 1 : 0), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> record_shown(const fs::path& path, const nlohmann::json& args,
                                    const std::optional<std::string>& caller_project,
                                    const std::optional<std::string>& caller_tmux_name,
                                    std::optional<int64_t> caller_id, const std::string& mac) {
    std::optional<int64_t> goal;
    if (args.is_object() && args.contains("goal")) goal = goal_of(args["goal"]);
    auto shared = session_log::shared_rw();
    if (!shared) return std::nullopt;
    sql::Connection& conn = shared->conn();
    if (!goal && caller_id) {
        // The caller's one goal in progress, when it has exactly one.
        if (auto stmt = conn.prepare("SELECT id FROM cs_goals WHERE owner_session_id = ?1 AND status = 'in_progress' "
                                     "LIMIT 2");
            stmt && stmt->bind_all(*caller_id)) {
            std::vector<int64_t> ids;
            while (true) {
                auto more = stmt->step();
                if (!more || !*more) break;
                ids.push_back(stmt->int64(0));
            }
            if (ids.size() == 1) goal = ids[0];
        }
    }
    Labels labels;
    labels.goal_id = goal;
    if (args.is_object() && args.contains("about") && args["about"].is_string()) labels.about = args["about"].get<std::string>();
    labels.project = caller_project.value_or("");
    labels.agent = caller_tmux_name.value_or("");
    labels.mac = mac;
    const double now = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()) /
                       1e6;
    auto recorded = record_into(conn, root(), path, labels, now);
    if (!recorded) {
        log::warn("brek::pages", "pages: not recorded {}: {}", text::utf8_lossy(path.native()), recorded.error().message);
        return std::nullopt;
    }
    return *recorded;
}

std::vector<pages_core::Entry> all() {
    auto conn = session_log::shared_rw();
    if (!conn) return {};
    return list_into(conn->conn(), "", "", 2000);
}

std::optional<pages_core::Entry> get(int64_t id) {
    auto conn = session_log::shared_rw();
    if (!conn) return std::nullopt;
    return get_into(conn->conn(), id);
}

bool set_tags(int64_t id, const std::vector<std::string>& tags) {
    bool saved = false;
    {
        auto conn = session_log::shared_rw();
        if (conn) saved = set_tags_into(conn->conn(), id, tags);
    }
    std::string listed = "[";
    for (const auto& t : tags) listed += (listed.size() > 1 ? ", " : "") + text::debug_quoted(t);
    log::info("brek::pages", "pages: tags of {} -> {}] saved={}", id, listed, saved);
    return saved;
}

}  // namespace brek::pages
