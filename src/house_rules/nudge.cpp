// House rules reaching agents: short nudges appended to delivered messages,
// each rule once per session, and the rules listed in a new session's briefing.

#include "house_rules/house_rules.h"

#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"

#include <algorithm>

namespace brek::house_rules {

namespace {

constexpr std::string_view kTarget = "brek_core::house_rules";
constexpr size_t kBodyChars = 280;
constexpr size_t kMaxUserRules = 2;
constexpr size_t kMaxNudgeBytes = 599;

std::string nudge_body(std::string_view rule_text) {
    const std::string line = one_line(rule_text);
    const std::u32string chars = text::to_utf32(line);
    if (chars.size() <= kBodyChars) return line;
    std::u32string cut = chars.substr(0, kBodyChars);
    if (const auto blank = cut.rfind(U' '); blank != std::u32string::npos) cut.erase(blank);
    return text::from_utf32(cut) + " \u2026 (full text: house_rule list)";
}

std::string nudge_block(const Rule& rule) {
    const std::string body = nudge_body(rule.rule_text);
    switch (rule.scope.kind) {
        case Scope::Project:
            if (rule.project_name && !text::trim_unicode(*rule.project_name).empty())
                return "\n\n[brek house rules \u00b7 " + *rule.project_name + "] " + body;
            return "\n\n[brek house rules] " + body;
        case Scope::System: return "\n\n[brek house rules] " + body;
        case Scope::Agent:
        case Scope::Machine: return "\n\n[brek house rules \u00b7 " + scope_label(rule) + "] " + body;
    }
    return "\n\n[brek house rules] " + body;
}

double change_time(const Rule& rule) {
    return rule.updated_at ? std::max(*rule.updated_at, rule.created_at) : rule.created_at;
}

// The rules of the briefing: database and user-file rules in scope, by scope rank.
std::vector<Rule> briefing_rules(const RuleCtx& ctx) {
    std::vector<Rule> kept;
    auto consider = [&](Rule r) {
        if (r.builtin) return;
        if (!r.row_id && !r.nudge_id.starts_with("user:")) return;
        if (in_scope(r, ctx)) kept.push_back(std::move(r));
    };
    for (auto& r : db_rules()) consider(std::move(r));
    for (auto& r : user_rules()) consider(std::move(r));
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Rule& a, const Rule& b) { return a.scope.rank() < b.scope.rank(); });
    return kept;
}

// A claim that can fail the way the legacy store fails; the central stream's
// claim answers only yes or no.
Result<bool> claim(int64_t session_id, const std::string& key) {
    if (central_stream::enabled()) {
        central_stream::mirror_session(session_id);
        if (auto cs_id = central_stream::cs_session_id_for(session_id))
            return central_stream::claim_cs_session_nudge(*cs_id, key);
    }
    return session_log::claim_session_nudge(session_id, key);
}

}  // namespace

Result<bool> claim_nudge(int64_t session_id, const std::string& key) { return claim(session_id, key); }

std::optional<std::string> nudge(const std::string& session_name, const std::string& machine_id,
                                 const std::optional<std::string>& message) {
    if (off()) return std::nullopt;
    auto found = session_log::find_session_by_name_and_machine(session_name, machine_id);
    if (!found || !*found) return std::nullopt;
    const auto& record = **found;
    const RuleCtx ctx = RuleCtx::for_record(record);
    std::optional<std::string> lowered;
    if (message) lowered = text::ascii_lower(*message);

    std::vector<Rule> rules = db_rules();
    for (auto& r : user_rules()) rules.push_back(std::move(r));
    if (builtin_on())
        for (auto& r : builtin_rules()) rules.push_back(std::move(r));

    std::string out;
    size_t counted = 0;
    for (const auto& rule : rules) {
        if (counted >= kMaxUserRules || out.size() > kMaxNudgeBytes) break;
        if (!in_scope(rule, ctx)) continue;
        bool due = false;
        if (rule.builtin)
            due = eligible(rule.triggers, lowered);
        else if (rule.row_id)
            due = change_time(rule) > record.created_at || (!rule.triggers.empty() && eligible(rule.triggers, lowered));
        else
            due = !rule.triggers.empty() && eligible(rule.triggers, lowered);
        if (!due) continue;
        auto claimed = claim(record.id, rule.nudge_id);
        if (!claimed) {
            log::warn(kTarget, "house_rules: claim '{}' failed: {}", rule.nudge_id, claimed.error().message);
            break;
        }
        if (!*claimed) continue;
        out += nudge_block(rule);
        if (rule.builtin) break;
        ++counted;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> brief_block(const RuleCtx& ctx) {
    if (off()) return std::nullopt;
    const auto rules = briefing_rules(ctx);
    if (rules.empty()) return std::nullopt;
    std::string out = "<!-- brek:user-rules:begin -->";
    out +=
        "\n## Your rules\nThe user set these rules. Follow them for this whole session, as you would the user's own "
        "words. The scope in brackets says where each one applies. Change a rule only when the user asks "
        "(`house_rule update` or `remove`).\n\n";
    for (size_t i = 0; i < rules.size(); ++i) {
        if (i) out += "\n";
        out += "- " + one_line(rules[i].rule_text) + " (" + scope_label(rules[i]) + ")";
    }
    out += "\n<!-- brek:user-rules:end -->\n";
    return out;
}

std::optional<std::string> inline_rules(const RuleCtx& ctx) {
    if (off()) return std::nullopt;
    const auto rules = briefing_rules(ctx);
    if (rules.empty()) return std::nullopt;
    std::string out = " Your rules, set by the user; follow them all session: ";
    for (size_t i = 0; i < rules.size(); ++i) {
        if (i) out += "; ";
        out += std::to_string(i + 1) + ") " + one_line(rules[i].rule_text) + " (" + scope_label(rules[i]) + ")";
    }
    return out;
}

void mark_seen(int64_t session_id, int64_t rule_row_id) {
    for (const auto& rule : db_rules())
        if (rule.row_id && *rule.row_id == rule_row_id) {
            (void)claim(session_id, rule.nudge_id);
            return;
        }
}

}  // namespace brek::house_rules
