#include "handover_check/handover_check.h"

#include "base/text.h"
#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

namespace brek::handover_check {
namespace {

std::atomic<MultiFact> s_multi_fact{nullptr};

constexpr std::string_view kActive = "('open', 'in_progress', 'blocked')";

std::string joined(const std::vector<std::string>& items, std::string_view sep, size_t max = SIZE_MAX) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) out += (i ? std::string(sep) : "") + items[i];
    return out;
}

CheckItem item(uint8_t number, std::string label, std::string detail, std::vector<std::string> evidence, bool pass) {
    return CheckItem{std::move(detail), std::move(evidence), std::move(label), pass ? CheckState::Pass : CheckState::Fail,
                     number};
}

std::string utc_date(double t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void set_multi_fact_test(MultiFact test) { s_multi_fact.store(test); }

std::vector<CheckItem> Check::debt() const {
    std::vector<CheckItem> out;
    for (const auto& i : items)
        if (i.state == CheckState::Fail) out.push_back(i);
    return out;
}

bool Check::passed() const { return debt().empty(); }

std::string Check::render() const {
    std::string out;
    for (const auto& i : items) {
        const char* word = i.state == CheckState::Fail ? "FAIL" : i.state == CheckState::Pass ? "pass" : "not checked";
        out += fmt::format("{} {}: {} \u2014 {}", i.number, i.label, word, i.detail);
        if (!i.evidence.empty()) {
            out += " (" + joined(i.evidence, ", ", 8);
            if (i.evidence.size() > 8) out += ", \u2026";
            out += ")";
        }
        out += "\n";
    }
    return out;
}

bool mentions_user(std::string_view t) {
    // Lower-cased whole (not only ASCII) for the words' sake; the needles are ASCII.
    const auto lower = text::ascii_lower(t);
    for (auto needle : {"user", "their yes", "your yes", "approval", "sign-off"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

std::string clip(std::string_view t, size_t max) {
    std::string out;
    for (auto w : text::unicode_words(t)) out += (out.empty() ? "" : " ") + std::string(w);
    const auto chars = text::to_utf32(out);
    if (chars.size() <= max) return out;
    return text::from_utf32(std::u32string_view(chars).substr(0, max)) + "\u2026";
}

Result<Check> run_check(sql::Connection& conn, const std::string& table, int64_t project, std::string_view project_name,
                        int64_t top, const capture_flagger::Embed& embed, double since, double now) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    Check check;
    check.project_id = project;
    check.since = since;
    check.now = now;

    // 1. Goals nobody touched in the window.
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT g.id FROM cs_goals g WHERE g.project_id = ?1 AND g.status IN {} "
            "AND NOT EXISTS (SELECT 1 FROM cs_goal_events e WHERE e.goal_id = g.id AND e.created_at BETWEEN ?2 AND ?3) "
            "AND NOT (g.created_at BETWEEN ?2 AND ?3) ORDER BY g.id",
            kActive)));
        BREK_TRY_VOID(stmt.bind_all(project, since, now));
        std::vector<std::string> stale;
        while (BREK_TRY(stmt.step())) stale.push_back(fmt::format("G-{}", stmt.int64(0)));
        const auto total = BREK_TRY(conn.query_int(
            fmt::format("SELECT COUNT(*) FROM cs_goals WHERE project_id = ?1 AND status IN {}", kActive), project));
        const auto n = stale.size();
        check.items.push_back(item(1, "goals updated",
                                   fmt::format("{} of {} active goals have no event in the window", n, total.value_or(0)),
                                   std::move(stale), n == 0));
    }

    // 2 and 3. The user's turns with nothing written.
    {
        auto pass = capture_flagger::unwritten(conn, table, project, top, embed, since, now);
        if (!pass) {
            for (auto [number, label] : {std::pair<uint8_t, const char*>{2, "decisions recorded"}, {3, "user facts captured"}})
                check.items.push_back(CheckItem{fmt::format("not checked: {}", pass.error().message), {}, label,
                                                CheckState::NotChecked, number});
        } else {
            const std::string suffix =
                pass->without_vector ? fmt::format("; {} turns had no vector", pass->without_vector) : std::string();
            for (auto [number, label, flag] :
                 {std::tuple<uint8_t, const char*, capture_flagger::CaptureFlag>{2, "decisions recorded",
                                                                                 capture_flagger::CaptureFlag::Decision},
                  {3, "user facts captured", capture_flagger::CaptureFlag::Fact}}) {
                std::vector<std::string> turns;
                for (const auto& p : pass->proposals)
                    if (std::find(p.flags.begin(), p.flags.end(), flag) != p.flags.end())
                        turns.push_back(fmt::format("turn {}", p.turn_id));
                const auto n = turns.size();
                check.items.push_back(item(
                    number, label,
                    fmt::format("{} flagged turns of the user's with nothing written (rules + Tembra pass, propose only; "
                                "see handover digest{})",
                                n, suffix),
                    std::move(turns), n == 0));
            }
        }
    }

    // 4. Undecided replacements and slots held twice.
    {
        std::vector<std::string> evidence;
        auto links = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'memory_links'");
        if (links && links->value_or(0) > 0) {
            auto stmt = BREK_TRY(conn.prepare(fmt::format(
                "SELECT l.older_id, l.newer_id FROM memory_links l JOIN {} m ON m.id = l.older_id "
                "WHERE l.status = 'proposed' AND m.project_id = ?1 ORDER BY l.id",
                table)));
            BREK_TRY_VOID(stmt.bind(1, project));
            while (BREK_TRY(stmt.step()))
                evidence.push_back(fmt::format("#{}->#{} proposed", stmt.int64(0), stmt.int64(1)));
        }
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT slot_key, group_concat(id) FROM {} WHERE project_id = ?1 AND slot_key IS NOT NULL "
            "AND superseded_by IS NULL AND (valid_until IS NULL OR valid_until > ?2) "
            "GROUP BY slot_key HAVING COUNT(*) > 1 ORDER BY slot_key",
            table)));
        BREK_TRY_VOID(stmt.bind_all(project, now));
        while (BREK_TRY(stmt.step())) {
            std::string ids = stmt.text(1);
            std::string spaced;
            for (char c : ids) spaced += c == ',' ? std::string(", #") : std::string(1, c);
            evidence.push_back(fmt::format("{{{}}} live twice: #{}", stmt.text(0), spaced));
        }
        const auto n = evidence.size();
        check.items.push_back(
            item(4, "replacements linked", fmt::format("{} undecided proposals or doubled slots", n), std::move(evidence), n == 0));
    }

    // 5. Sessions started in the window that own no active goal.
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT COALESCE(s.legacy_session_id, s.id) FROM cs_agent_sessions s WHERE s.project_id = ?1 "
            "AND COALESCE(s.role, '') <> 'manager' AND s.created_at BETWEEN ?2 AND ?3 "
            "AND NOT EXISTS (SELECT 1 FROM cs_goals g WHERE g.status IN {} "
            "AND g.owner_session_id = COALESCE(s.legacy_session_id, s.id)) ORDER BY s.id",
            kActive)));
        BREK_TRY_VOID(stmt.bind_all(project, since, now));
        std::vector<std::string> sessions;
        while (BREK_TRY(stmt.step())) sessions.push_back(fmt::format("session {}", stmt.int64(0)));
        const auto n = sessions.size();
        check.items.push_back(item(5, "work in flight owned",
                                   fmt::format("{} sessions started in the window own no active goal", n),
                                   std::move(sessions), n == 0));
    }

    // 6. Promises need the on-device flagger.
    check.items.push_back(CheckItem{"needs the on-device flagger (option B)", {}, "promises kept", CheckState::NotChecked, 6});

    // 7. A chapter beat.
    {
        const auto n = BREK_TRY(conn.query_int(
                                    "SELECT COUNT(*) FROM cs_journal WHERE project_id = ?1 AND tag = 'chapter' "
                                    "AND created_at BETWEEN ?2 AND ?3",
                                    project, since, now))
                           .value_or(0);
        check.items.push_back(item(7, "chapter written", fmt::format("{} chapter beats in the window", n), {}, n >= 1));
    }

    // 8. Blocked goals and what they wait for.
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, COALESCE(blocked_reason, '') FROM cs_goals WHERE project_id = ?1 AND status = 'blocked' ORDER BY id"));
        BREK_TRY_VOID(stmt.bind(1, project));
        size_t total = 0, on_user = 0;
        std::vector<std::string> no_reason;
        while (BREK_TRY(stmt.step())) {
            ++total;
            const auto reason = stmt.text(1);
            if (mentions_user(reason)) ++on_user;
            if (text::trim(reason).empty()) no_reason.push_back(fmt::format("G-{} has no reason", stmt.int64(0)));
        }
        const auto n = no_reason.size();
        check.items.push_back(item(8, "waiting on the user",
                                   fmt::format("{} blocked goals, {} on the user, {} without a reason", total, on_user, n),
                                   std::move(no_reason), n == 0));
    }

    // 10. One fact per row.
    {
        std::vector<std::string> evidence;
        size_t total = 0;
        auto stmt = conn.prepare(fmt::format(
            "SELECT id, title, body, slot_key FROM {} WHERE project_id = ?1 AND created_at BETWEEN ?2 AND ?3 "
            "AND superseded_by IS NULL AND (layer IN ('decision', 'user') OR (layer IS NULL AND category = 'decision')) "
            "ORDER BY id",
            table));
        if (stmt) {
            BREK_TRY_VOID(stmt->bind_all(project, since, now));
            const auto multi = s_multi_fact.load();
            while (BREK_TRY(stmt->step())) {
                ++total;
                const auto id = stmt->int64(0);
                if (multi && multi(stmt->text(1), stmt->text(2)))
                    evidence.push_back(fmt::format("#{} bundles facts: memory action:\"split\" id:{}", id, id));
                else if (!stmt->text_opt(3))
                    evidence.push_back(fmt::format("#{} has no slot key", id));
            }
        }
        const auto bad = evidence.size();
        check.items.push_back(item(
            10, "one fact per row",
            fmt::format("{} of {} decision/user rows written in the window bundle facts or lack a key", bad, total),
            std::move(evidence), bad == 0));
    }

    // 11. Results saved: finished goals with a note, decision beats with a memory row.
    {
        std::vector<std::string> evidence;
        std::vector<int64_t> done;
        if (auto stmt = conn.prepare(
                "SELECT DISTINCT g.id FROM cs_goals g JOIN cs_goal_events e ON e.goal_id = g.id WHERE g.project_id = ?1 "
                "AND e.to_status = 'reported_done' AND e.created_at BETWEEN ?2 AND ?3 ORDER BY g.id")) {
            BREK_TRY_VOID(stmt->bind_all(project, since, now));
            while (BREK_TRY(stmt->step())) done.push_back(stmt->int64(0));
        }
        for (auto id : done) {
            const auto key = fmt::format("goal:G-{}", id);
            auto n = conn.query_int(
                fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = ?1 AND slot_key = ?2 AND superseded_by IS NULL",
                            table),
                project, key);
            if (!n || n->value_or(0) == 0) evidence.push_back(fmt::format("G-{} DONE has no goal:G-{} note", id, id));
        }
        struct Beat {
            int64_t id;
            double at;
            std::string text;
        };
        std::vector<Beat> beats;
        if (auto stmt = conn.prepare(
                "SELECT id, created_at, headline || ' ' || COALESCE(body, '') FROM cs_journal WHERE project_id = ?1 "
                "AND tag IN ('decision', 'pivot') AND created_at BETWEEN ?2 AND ?3 ORDER BY id")) {
            BREK_TRY_VOID(stmt->bind_all(project, since, now));
            while (BREK_TRY(stmt->step())) beats.push_back(Beat{stmt->int64(0), stmt->real(1), stmt->text(2)});
        }
        if (!beats.empty()) {
            std::vector<capture_flagger::MemoryVector> memory;
            if (auto stmt = conn.prepare(fmt::format(
                    "SELECT created_at, embedding FROM {} WHERE project_id IN (?1, ?2) AND embedding IS NOT NULL "
                    "AND created_at BETWEEN ?3 AND ?4",
                    table))) {
                BREK_TRY_VOID(stmt->bind_all(project, top, since - capture_flagger::kWrittenBefore,
                                             now + capture_flagger::kWrittenAfter));
                while (BREK_TRY(stmt->step())) {
                    const auto bytes = stmt->blob(1);
                    memory.emplace_back(stmt->real(0),
                                        capture_flagger::blob_vec(std::string_view(
                                            reinterpret_cast<const char*>(bytes.data()), bytes.size())));
                }
            }
            for (const auto& b : beats) {
                auto v = embed ? embed(b.text) : std::nullopt;
                if (!v) evidence.push_back(fmt::format("decision beat #{} not checked (no embedder)", b.id));
                else if (!capture_flagger::written(*v, memory, b.at))
                    evidence.push_back(fmt::format("decision beat #{} has no memory row", b.id));
            }
        }
        const auto missing = evidence.size();
        check.items.push_back(item(11, "results saved",
                                   fmt::format("{} DONE reports and {} decision beats in the window; {} without a note",
                                               done.size(), beats.size(), missing),
                                   std::move(evidence), missing == 0));
    }

    // 9. The project's summary.
    {
        const auto key = fmt::format("summary:{}", project_name);
        auto n = conn.query_int(
            fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = ?1 AND slot_key = ?2 AND updated_at BETWEEN ?3 AND ?4",
                        table),
            project, key, since, now);
        const bool written = n && n->value_or(0) > 0;
        check.items.push_back(item(9, "summary written",
                                   fmt::format("{{{}}} written in the window: {}", key, written ? "yes" : "no"), {},
                                   written));
    }
    return check;
}

namespace {

struct Section {
    std::string title;
    std::vector<std::string> lines;
};

std::string render_brief(const std::string& header, const std::vector<Section>& sections,
                         const std::vector<std::string>& calls) {
    std::string out = header + "\n";
    for (const auto& s : sections) {
        if (s.lines.empty()) continue;
        out += "\n" + s.title + "\n" + joined(s.lines, "\n") + "\n";
    }
    out += "\nREAD CALLS (run in this order):\n" + joined(calls, "\n") + "\n";
    return out;
}

}  // namespace

Result<std::string> start_brief(sql::Connection& conn, const std::string& table, int64_t project, int64_t top,
                                bool for_pm, const std::optional<Check>& check, double now) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    const std::string header =
        for_pm ? "You are this project's new Manager. This is pushed from the database at handover. Read before you act."
               : "You are the new Brek (top Manager). This is pushed from the database at handover. Read before you act.";
    std::vector<Section> sections;

    Section debt{"HANDOVER DEBT (clear first):", {}};
    if (check)
        for (const auto& i : check->debt()) {
            std::string l = fmt::format("- {} {}: {}", i.number, i.label, i.detail);
            if (!i.evidence.empty()) l += " e.g. " + joined(i.evidence, ", ", 5);
            debt.lines.push_back(std::move(l));
        }
    sections.push_back(std::move(debt));

    Section flight{"WORK IN FLIGHT:", {}};
    Section waiting{"WAITING ON THE USER:", {}};
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, status, title, owner_session_id, COALESCE(blocked_reason, '') FROM cs_goals WHERE project_id = ?1 "
            "AND status IN ('in_progress', 'blocked') ORDER BY status = 'in_progress' DESC, updated_at DESC LIMIT 8"));
        BREK_TRY_VOID(stmt.bind(1, project));
        while (BREK_TRY(stmt.step())) {
            const auto id = stmt.int64(0);
            const auto status = stmt.text(1);
            const auto title = clip(stmt.text(2), 70);
            std::string l = fmt::format("- G-{} [{}] {}", id, status, title);
            if (auto owner = stmt.int64_opt(3)) l += fmt::format(" (owner {})", *owner);
            flight.lines.push_back(std::move(l));
            if (status == "blocked" && mentions_user(stmt.text(4))) waiting.lines.push_back(fmt::format("- G-{} {}", id, title));
        }
    }
    sections.push_back(std::move(flight));

    Section decisions{"LAST DECISIONS:", {}};
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT id, title, strftime('%Y-%m-%d', COALESCE(valid_from, created_at), 'unixepoch') FROM {} "
            "WHERE project_id = ?1 AND (layer = 'decision' OR (layer IS NULL AND category = 'decision')) "
            "AND superseded_by IS NULL AND (valid_until IS NULL OR valid_until > ?2) "
            "ORDER BY COALESCE(valid_from, created_at) DESC LIMIT 5",
            table)));
        BREK_TRY_VOID(stmt.bind_all(project, now));
        while (BREK_TRY(stmt.step()))
            decisions.lines.push_back(fmt::format("- {} {} (#{})", stmt.text(2), clip(stmt.text(1), 70), stmt.int64(0)));
    }
    sections.push_back(std::move(decisions));
    sections.push_back(std::move(waiting));

    Section user{"THE USER (live facts; more by the read calls):", {}};
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT id, COALESCE(kind, ''), COALESCE(sensitivity, 'normal'), title, COALESCE(status, 'confirmed'), "
            "valid_until FROM {} WHERE project_id = ?1 AND layer = 'user' AND superseded_by IS NULL "
            "AND (valid_until IS NULL OR valid_until > ?2) AND COALESCE(valid_from, created_at) <= ?2 "
            "ORDER BY COALESCE(valid_from, created_at) DESC",
            table)));
        BREK_TRY_VOID(stmt.bind_all(top, now));
        struct Row {
            int64_t id;
            std::string kind, sensitivity, title, status;
            std::optional<double> until;
        };
        std::vector<Row> rows;
        while (BREK_TRY(stmt.step()))
            rows.push_back(Row{stmt.int64(0), stmt.text(1), stmt.text(2), clip(stmt.text(3), 70), stmt.text(4),
                               stmt.real_opt(5)});
        size_t plans = 0, standing = 0, personal = 0;
        for (const auto& r : rows) {
            if ((r.kind == "plan" || r.kind == "travel") && plans < 4) {
                ++plans;
                const auto until = r.until ? utc_date(*r.until) : std::string("open");
                if (!for_pm) user.lines.push_back(fmt::format("- [{}] {} (until {}, #{})", r.kind, r.title, until, r.id));
                else if (r.kind == "travel")
                    user.lines.push_back(fmt::format("- away or busy until {} (#{}; details: ask Brek)", until, r.id));
            }
        }
        for (const auto& r : rows)
            if (standing < 6 && r.sensitivity == "normal" && (r.kind == "identity" || r.kind == "pref" || r.kind == "rule") &&
                r.status == "confirmed") {
                ++standing;
                user.lines.push_back(fmt::format("- [{}] {} (#{})", r.kind, r.title, r.id));
            }
        if (!for_pm) {
            for (const auto& r : rows)
                if (personal < 4 && r.sensitivity == "personal" && r.kind != "plan" && r.kind != "travel") {
                    ++personal;
                    user.lines.push_back(fmt::format("- [{}] {} (#{})", r.kind, r.title, r.id));
                }
            std::vector<std::string> classes;
            for (auto cls : {"health", "legal", "finance"}) {
                size_t n = 0;
                for (const auto& r : rows) n += r.sensitivity == cls;
                if (n)
                    classes.push_back(fmt::format("{} {} \u2192 memory list layer:\"user\" class:\"{}\" (logged)", cls, n, cls));
            }
            if (!classes.empty()) user.lines.push_back("- sensitive, by pointer only: " + joined(classes, "; "));
        }
    }
    sections.push_back(std::move(user));

    Section projects{"PROJECTS (active in 3 days):", {}};
    if (!for_pm) {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT p.id, COALESCE(p.name, ''), "
            "(SELECT COUNT(*) FROM cs_goals g WHERE g.project_id = p.id AND g.status = 'in_progress'), "
            "(SELECT COUNT(*) FROM cs_goals g WHERE g.project_id = p.id AND g.status = 'blocked'), "
            "strftime('%Y-%m-%d', MAX(j.created_at), 'unixepoch') FROM cs_projects p JOIN cs_journal j ON j.project_id = p.id "
            "WHERE p.id <> ?1 GROUP BY p.id HAVING MAX(j.created_at) > ?2 ORDER BY MAX(j.created_at) DESC LIMIT 20"));
        BREK_TRY_VOID(stmt.bind_all(top, now - 259200));
        while (BREK_TRY(stmt.step()))
            projects.lines.push_back(fmt::format("- {}: {} in progress, {} blocked, last {} \u2192 memory get key:\"summary:{}\"",
                                                 stmt.text(1), stmt.int64(2), stmt.int64(3), stmt.text(4), stmt.text(1)));
    }
    sections.push_back(std::move(projects));

    std::vector<std::string> calls = {"1. goals action:\"plan\"",
                                      "2. journal action:\"list\"" +
                                          (check ? fmt::format(" (since {})", utc_date(check->since)) : std::string()),
                                      "3. memory action:\"list\" layer:\"user\" live:true"};
    if (!for_pm) calls.push_back("4. memory action:\"search\" layer:\"user\" key:\"travel:*\" query:\"travel\"");
    calls.push_back("5. memory action:\"list\" layer:\"decision\" live:true");
    calls.push_back("6. house_rule action:\"list\"");
    calls.push_back("7. search_sessions: check the owners above are alive; then journal note \"took over; read N items\"");

    const size_t budget = for_pm ? 2500 : 5000;
    std::string out = render_brief(header, sections, calls);
    while (out.size() > budget) {
        size_t fullest = sections.size();
        for (size_t i = 0; i < sections.size(); ++i)
            if (!sections[i].lines.empty() &&
                (fullest == sections.size() || sections[i].lines.size() >= sections[fullest].lines.size()))
                fullest = i;
        if (fullest == sections.size()) break;
        sections[fullest].lines.pop_back();
        out = render_brief(header, sections, calls);
    }
    return out;
}

}  // namespace brek::handover_check
