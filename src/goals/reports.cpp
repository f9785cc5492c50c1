#include "goals/reports.h"

#include "base/text.h"
#include "base/log.h"
#include "mcp_handler/mcp_handler.h"
#include "session_log/manager_watch.h"
#include "session_log/db.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>

namespace brek::goals {
namespace {

constexpr std::array<std::string_view, 7> kSections = {"DONE", "FAIL", "CAUTION", "NEED", "NEXT", "NOTE", "TABLE"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Letters of any script: ASCII letters, and above U+00BF everything but the
// punctuation, symbol and space blocks a report line may hold.
bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
    if (text::is_unicode_space(c)) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, symbols, dingbats
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    if (c >= 0xFE30 && c <= 0xFE4F) return false;
    if (c >= 0xFF00 && c <= 0xFF20) return false;  // full-width punctuation and digits
    return true;
}
bool is_letter_or_digit(char32_t c) { return is_letter(c) || (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }

std::optional<std::string> section_of(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && std::string_view(" #*_|").find(line[i]) != std::string_view::npos) ++i;
    const auto rest = line.substr(i);
    for (auto keyword : kSections) {
        if (!rest.starts_with(keyword)) continue;
        const auto after = rest.substr(keyword.size());
        if (after.empty()) return std::string(keyword);
        char32_t c = 0;
        const size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(after.data()), after.size(), c);
        if (n == 0 || !is_letter_or_digit(c)) return std::string(keyword);
    }
    return std::nullopt;
}

// The run of letters at the start of `s`, ASCII lower-cased.
std::string leading_letters(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char32_t c = 0;
        const size_t n = text::decode_utf8(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i, c);
        if (n == 0 || !is_letter(c)) break;
        i += n;
    }
    return text::ascii_lower(s.substr(0, i));
}

// The run of letters at the end of `s`, ASCII lower-cased (empty when `s`
// ends with anything else).
std::string trailing_letters(std::string_view s) {
    const auto chars = text::to_utf32(s);
    size_t start = chars.size();
    while (start > 0 && is_letter(chars[start - 1])) --start;
    return text::ascii_lower(text::from_utf32(std::u32string_view(chars).substr(start)));
}

std::string_view strip_list_end(std::string_view s) {
    while (!s.empty() && (ascii_digit(s.back()) || std::string_view(" &*,-:Gg").find(s.back()) != std::string_view::npos))
        s.remove_suffix(1);
    return s;
}

std::optional<std::string> word_after_kind(std::string_view after) {
    while (!after.empty()) {
        if (std::string_view(" (*,-:").find(after.front()) != std::string_view::npos) {
            after.remove_prefix(1);
        } else if (after.starts_with("\u2014")) {
            after.remove_prefix(3);
        } else {
            break;
        }
    }
    const auto word = leading_letters(after);
    if (word == "done" || word == "finished") return "DONE";
    if (word == "fails" || word == "failed" || word == "blocked") return "FAIL";
    return std::nullopt;
}

std::optional<std::string> word_before_kind(std::string_view before) {
    before = strip_list_end(before);
    while (before.ends_with(" and")) before.remove_suffix(4);
    before = strip_list_end(before);
    const auto word = trailing_letters(before);
    if (word == "done") return "DONE";
    if (word == "failed" || word == "blocked") return "FAIL";
    return std::nullopt;
}

std::string ascii_lower_trimmed(std::string_view s) { return text::ascii_lower(text::trim(s)); }

}  // namespace

std::vector<Mention> parse_report(std::string_view report) {
    std::vector<Mention> out;
    std::optional<std::string> section;
    size_t start = 0;
    while (start <= report.size()) {
        const auto nl = report.find('\n', start);
        const auto end = nl == std::string_view::npos ? report.size() : nl;
        const std::string line = text::trim(report.substr(start, end - start));
        start = end + 1;
        if (auto keyword = section_of(line)) section = keyword;
        const std::string_view l = line;
        size_t i = 0;
        while (i < l.size()) {
            const bool starts = (l[i] == 'G' || l[i] == 'g') && (i == 0 || !ascii_alnum(l[i - 1])) && i + 2 < l.size() + 0 &&
                                l[i + 1] == '-' && i + 2 < l.size() && ascii_digit(l[i + 2]);
            if (!starts) {
                ++i;
                continue;
            }
            size_t j = i + 2;
            while (j < l.size() && ascii_digit(l[j])) ++j;
            int64_t id = 0;
            const auto [p, ec] = std::from_chars(l.data() + i + 2, l.data() + j, id);
            if (ec != std::errc() || p != l.data() + j) {
                i = j;  // too long for an id: no mention, scanning goes on after it
                continue;
            }
            Mention m;
            m.line = line;
            m.goal_id = id;
            size_t after = j;
            if (after < l.size() && l[after] == '@') {
                size_t k = after + 1;
                while (k < l.size() && (ascii_alnum(l[k]) || l[k] == '-' || l[k] == '_')) ++k;
                if (k > after + 1) {
                    m.machine = text::ascii_lower(l.substr(after + 1, k - after - 1));
                    after = k;
                }
            }
            m.kind = word_after_kind(l.substr(after));
            if (!m.kind) m.kind = word_before_kind(l.substr(0, i));
            if (!m.kind) m.kind = section;
            out.push_back(std::move(m));
            i = after;
        }
        if (nl == std::string_view::npos) break;
    }
    return out;
}

bool mention_is_ours(const Mention& mention, const std::optional<std::string>& this_machine) {
    if (!mention.machine) return true;
    if (!this_machine) return false;
    return ascii_lower_trimmed(*this_machine) == text::ascii_lower(*mention.machine);
}

Result<void> touch_into(sql::Connection& conn, int64_t goal_id) {
    BREK_TRY_VOID(conn.execute("UPDATE cs_goals SET last_report_at = strftime('%s','now') WHERE id = ?1", goal_id));
    return {};
}

ReportResult apply_report_as(sql::Connection& conn, const Reporter& reporter, std::string_view report,
                             const std::optional<std::string>& this_machine,
                             const std::function<bool(const Goal&)>& managed_here) {
    ReportResult result;
    std::set<int64_t> handled;
    const auto* session = std::get_if<SessionReporter>(&reporter);
    const auto* remote = std::get_if<OwnerRefReporter>(&reporter);
    GoalActor actor;
    if (session) actor.session_id = session->session_id;
    for (const auto& m : parse_report(report)) {
        if (!mention_is_ours(m, this_machine)) continue;
        if (!handled.insert(m.goal_id).second) continue;
        auto loaded = get_into(conn, m.goal_id);
        if (!loaded || !*loaded) continue;
        const Goal& goal = **loaded;
        if (session) {
            if (goal.owner_session_id != session->session_id) continue;
        } else {
            if (!goal.owner_ref || ascii_lower_trimmed(*goal.owner_ref) != ascii_lower_trimmed(remote->owner_ref))
                continue;
        }
        if (goal.is_closed()) continue;
        if (managed_here && !managed_here(goal)) continue;

        std::optional<std::string> target;
        if (m.kind == "DONE" && text::ascii_lower(m.line).find("so far") == std::string::npos) target = "reported_done";
        else if (m.kind == "FAIL" || m.kind == "NEED") target = "blocked";

        if (target) {
            if (goal.status == *target) {
                (void)touch_into(conn, goal.id);
                continue;
            }
            auto moved = transition_checked(conn, goal.id, *target, actor, m.line, remote != nullptr);
            if (moved) result.emplace_back(goal.id, *target);
            continue;
        }
        if (goal.status == "open") (void)transition_checked(conn, goal.id, "in_progress", actor, std::nullopt, remote != nullptr);
        (void)touch_into(conn, goal.id);
    }
    return result;
}

namespace {

bool mentions_goals(std::string_view text) {
    return text.find("G-") != std::string_view::npos || text.find("g-") != std::string_view::npos;
}

ReportResult apply_held(const Reporter& reporter, std::string_view report) {
    if (!mentions_goals(report)) return {};
    auto rw = session_log::shared_rw();
    if (!rw) return {};
    return apply_report_as(rw->conn(), reporter, report, mcp_handler::fleet_name(), &owned_here);
}

}  // namespace

ReportResult apply_report(int64_t session_id, std::string_view report) {
    return apply_held(SessionReporter{session_id}, report);
}

ReportResult apply_report_remote(std::string_view owner_ref, std::string_view report) {
    return apply_held(OwnerRefReporter{std::string(owner_ref)}, report);
}

ReportResult apply_report_into(sql::Connection& conn, int64_t session_id, std::string_view report) {
    return apply_report_as(conn, SessionReporter{session_id}, report, std::nullopt, [](const Goal&) { return true; });
}

}  // namespace brek::goals

namespace brek::goals {

void converse_report(int64_t from_id, const std::string& body, int64_t to_id) {
    const auto moved = apply_report(from_id, body);
    if (moved.empty()) return;
    std::string list;
    for (const auto& [id, status] : moved) list += fmt::format("{}G-{} → {}", list.empty() ? "" : ", ", id, status);
    log::info("brek_core::goals", "goals: converse from #{} moved [{}]", from_id, list);
    auto any = [&](std::string_view status) {
        return std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.second == status; });
    };
    if (any("reported_done")) (void)session_log::manager_watch::on_agent_reported_to(from_id, "done", body, to_id);
    if (any("blocked")) (void)session_log::manager_watch::on_agent_reported_to(from_id, "blocked", body, to_id);
}

}  // namespace brek::goals
