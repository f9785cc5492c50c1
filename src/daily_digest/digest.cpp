// The day's digest: the day's Request/Result text per project, up to three
// outcomes each from the digest model, the day's pick of ten, the rows of
// digest_highlights and the dashboard widget.

#include "daily_digest/daily_digest.h"

#include "base/text.h"
#include "session_log/db.h"
#include "session_log/widgets.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

namespace brek::daily_digest {
namespace {

constexpr std::string_view kNoProject = "\u2014";

std::string trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    return std::string(s.substr(i));
}

std::string strip_leading(std::string_view s, std::initializer_list<std::string_view> pieces) {
    bool again = true;
    while (again && !s.empty()) {
        again = false;
        for (auto p : pieces)
            if (s.starts_with(p)) {
                s.remove_prefix(p.size());
                again = true;
            }
    }
    return std::string(s);
}

std::string last_chars(const std::string& s, size_t n) {
    const auto chars = text::to_utf32(s);
    if (chars.size() <= n) return s;
    return text::from_utf32(std::u32string_view(chars).substr(chars.size() - n));
}

std::string local_date(double t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void persist(const std::string& period, const std::vector<DigestItem>& all, const std::vector<DigestItem>& pick) {
    auto rw = session_log::shared_rw();
    if (!rw) {
        std::fprintf(stderr, "daily_digest: persist_highlights failed: %s\n", rw.error().message.c_str());
        return;
    }
    auto& c = rw->conn();
    auto project_or_null = [](const std::string& p) {
        return p.empty() || p == kNoProject ? std::optional<std::string>() : std::optional<std::string>(p);
    };
    auto run = [&]() -> Result<void> {
        BREK_TRY_VOID(c.exec(
            "CREATE TABLE IF NOT EXISTS digest_highlights (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, "
            "period TEXT NOT NULL, project TEXT, text TEXT NOT NULL, rank INTEGER NOT NULL DEFAULT 0, "
            "created_at REAL NOT NULL DEFAULT (strftime('%s','now')))"));
        BREK_TRY_VOID(c.exec(
            "CREATE INDEX IF NOT EXISTS idx_digest_highlights_scope_period ON digest_highlights(scope, period)"));
        BREK_TRY_VOID(c.execute("DELETE FROM digest_highlights WHERE scope = 'project' AND period = ?1", period));
        BREK_TRY_VOID(c.execute("DELETE FROM digest_highlights WHERE scope = 'daily' AND period = ?1", period));
        for (size_t i = 0; i < all.size(); ++i)
            BREK_TRY_VOID(c.execute(
                "INSERT INTO digest_highlights (scope, period, project, text, rank) VALUES ('project', ?1, ?2, ?3, ?4)",
                period, project_or_null(all[i].project), all[i].text, static_cast<int64_t>(i)));
        for (size_t i = 0; i < pick.size(); ++i)
            BREK_TRY_VOID(c.execute(
                "INSERT INTO digest_highlights (scope, period, project, text, rank) VALUES ('daily', ?1, ?2, ?3, ?4)",
                period, project_or_null(pick[i].project), pick[i].text, static_cast<int64_t>(i)));
        return {};
    };
    if (auto done = run(); !done)
        std::fprintf(stderr, "daily_digest: persist_highlights failed: %s\n", done.error().message.c_str());
}

}  // namespace

std::string clean_bullet_line(std::string_view line) {
    std::string s(line);
    for (auto at = s.find("**"); at != std::string::npos; at = s.find("**")) s.erase(at, 2);
    s = text::trim(s);
    s = strip_leading(s, {"#", "*", "-", "\u2022", "\u00b7"});
    {
        size_t i = 0;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ')')) ++i;
        s = s.substr(i);
    }
    s = text::trim(s);
    for (std::string_view label : {"Result", "Outcome", "Request", "Update", "Outcome 1", "Outcome 2"}) {
        if (!text::ascii_lower(s).starts_with(text::ascii_lower(label))) continue;
        std::string rest = trim_start(std::string_view(s).substr(label.size()));
        size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
        rest = trim_start(std::string_view(rest).substr(i));
        if (rest.starts_with(':')) {
            s = trim_start(std::string_view(rest).substr(1));
            break;
        }
    }
    s = text::trim(s);
    while (!s.empty() && s.front() == '"') s.erase(0, 1);
    while (!s.empty() && s.back() == '"') s.pop_back();
    s = text::trim(s);
    const auto words = text::unicode_words(s);
    if (words.size() > 14) {
        std::string cut;
        for (size_t i = 0; i < 14; ++i) cut += (i ? " " : "") + std::string(words[i]);
        return cut + "\u2026";
    }
    return s;
}

std::string session_req_res(sql::Connection& conn, int64_t session_id, double day_start) {
    std::string out;
    auto stmt = conn.prepare(
        "SELECT role, content FROM cs_turns WHERE session_id = ?1 AND started_at >= ?2 AND started_at < ?3 ORDER BY seq");
    if (!stmt || !stmt->bind_all(session_id, day_start, day_start + 86400)) return out;
    bool request = false;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        const std::string role = stmt->text(0);
        const std::string content = text::trim(stmt->text(1));
        if (role != "human") {
            out += "Result: " + content + "\n\n";
            continue;
        }
        if (content.empty()) continue;
        bool relayed = false;
        if (content.size() >= 6)
            for (auto p : {"[mesh:", "[from:", "[from ", "<task-notification", "[Request interrupted", "_Engineer on project",
                           "[brek house rule"})
                relayed = relayed || content.starts_with(p);
        if (relayed) continue;
        out += "Request: " + content + "\n\n";
        request = true;
    }
    if (!request) return "";
    return last_chars(out, 4000);
}

std::vector<size_t> read_selection(std::string_view answer, size_t count, size_t want) {
    std::vector<size_t> out;
    std::set<size_t> taken;
    size_t i = 0;
    while (i < answer.size() && out.size() < want) {
        if (answer[i] < '0' || answer[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < answer.size() && answer[j] >= '0' && answer[j] <= '9') ++j;
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(answer.data() + i, answer.data() + j, n);
        if (ec == std::errc() && end == answer.data() + j && n >= 1 && n <= count && taken.insert(n).second)
            out.push_back(static_cast<size_t>(n));
        i = j;
    }
    return out;
}

Result<size_t> build_today_digest(double day_start) {
    std::map<std::string, std::string> texts;
    {
        auto conn = BREK_TRY(session_log::shared_ro());
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT s.id, COALESCE(NULLIF(p.name, ''), ?3) FROM cs_agent_sessions s LEFT JOIN cs_projects p ON "
            "p.id = s.project_id WHERE EXISTS (SELECT 1 FROM cs_turns t WHERE t.session_id = s.id AND t.started_at >= ?1 "
            "AND t.started_at < ?2) ORDER BY s.id"));
        BREK_TRY_VOID(stmt.bind_all(day_start, day_start + 86400, std::string(kNoProject)));
        std::vector<std::pair<int64_t, std::string>> sessions;
        while (BREK_TRY(stmt.step())) sessions.emplace_back(stmt.int64(0), stmt.text(1));
        for (const auto& [id, project] : sessions) {
            const auto day = session_req_res(conn, id, day_start);
            if (!text::trim(day).empty()) texts[project] += day + "\n";
        }
    }  // no connection is held while the model runs
    if (texts.empty()) return size_t{0};
    if (!ensure_engine()) return fail("LFM2 MLX engine unavailable");

    std::vector<DigestItem> all;
    size_t projects = 0;
    for (const auto& [project, body] : texts) {
        if (++projects > 40) break;
        if (text::to_utf32(body).size() < 20) continue;
        const auto prompt = fmt::format(
            "Below is today's work on project {}, as Request/Result turns between a user and an AI coding agent. List "
            "EXACTLY {} concise outcomes \u2014 what was accomplished today \u2014 one per line, max 12 words each. No "
            "preamble, no numbering, no quotes, no labels.\n\n{}",
            project, 3, body);
        const auto out = mlx_generate(prompt, 96);
        if (!out) continue;
        std::vector<std::string> kept;
        std::set<std::string> seen;
        for (auto line : text::lines(*out)) {
            if (kept.size() == 3) break;
            auto clean = clean_bullet_line(line);
            if (text::to_utf32(clean).size() < 8) continue;
            if (!seen.insert(text::ascii_lower(clean)).second) continue;
            kept.push_back(std::move(clean));
        }
        for (auto& k : kept) all.push_back(DigestItem{project, std::move(k)});
    }
    if (all.empty()) return size_t{0};

    std::vector<DigestItem> pick;
    if (all.size() <= 10) {
        pick = all;
    } else {
        std::string numbered;
        for (size_t i = 0; i < all.size(); ++i) numbered += fmt::format("{}. [{}] {}\n", i + 1, all[i].project, all[i].text);
        const auto answer = mlx_generate(
            fmt::format("Below are today's project highlights, numbered. Choose the {} most important accomplishments "
                        "for a single daily digest, spread across different projects. Reply with ONLY their numbers, "
                        "comma-separated, most important first. No other text.\n\n{}",
                        10, numbered),
            96);
        std::vector<size_t> chosen;
        if (answer) chosen = read_selection(*answer, all.size(), 10);
        if (chosen.empty())
            for (size_t i = 1; i <= 10; ++i) chosen.push_back(i);
        for (auto n : chosen) pick.push_back(all[n - 1]);
    }

    const auto period = local_date(day_start);
    persist(period, all, pick);

    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& p : pick) items.push_back(nlohmann::ordered_json{{"project", p.project}, {"text", p.text}});
    const nlohmann::ordered_json data{{"date", period}, {"items", items}};
    BREK_TRY_VOID(session_log::upsert_dashboard_widget(
        "accomplishments", "Shipped \u2014 " + period,
        data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0, "full"));
    return pick.size();
}

std::optional<std::string> summarize_turn_end(std::string_view turn) {
    const auto clean = clean_tail(turn, 1600);
    if (text::to_utf32(clean).size() < 20 || !ensure_engine()) return std::nullopt;
    const auto out = mlx_generate(
        "Below is the end of an AI coding agent's turn in a terminal. In ONE short sentence (max 14 words), tell the "
        "user what the agent just did or what it is asking for. Be specific; do not invent details. No quotes, no "
        "preamble.\n\n" +
            clean,
        48);
    if (!out) return std::nullopt;
    const auto trimmed = text::trim(*out);
    const auto nl = trimmed.find('\n');
    auto first = text::trim(nl == std::string::npos ? trimmed : trimmed.substr(0, nl));
    if (first.empty()) return std::nullopt;
    return first;
}

}  // namespace brek::daily_digest
