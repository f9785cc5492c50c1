// Where house rules come from and whom they are for.

#include "house_rules/house_rules.h"

#include "base/env.h"
#include "base/paths.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "role_split/role_split.h"
#include "session_log/house_rules.h"
#include "session_log/lookup.h"
#include "session_log/projects.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace brek::house_rules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinRules = R"md(# Brek's built-in house rules
<!-- The rules every agent gets when built-in rules are on (BREK_HOUSE_RULES=1 or ~/.brek/house_rules.on).
Each section: "## " and the rule's id, its trigger phrases one per line, then the rule's text. -->

## code-search
- "find the"
- "find where"
- "where is"
- "where's"
- "which file"
- "locate the"
- "search the code"
- "look for the"
- "the function"
- "the implementation"
- "how does"
- "how is"
- "defined in"
- "look through the code"
- "trace the"
- "grep "
- "look up the function"
Use Brek's `code_search` for code discovery — semantic search across all indexed projects — BEFORE reaching for Grep/Glob. It runs on-device and is fast; don't ask permission to use it.

## research-before-web
- "search the web"
- "web search"
- "look it up"
- "google "
- "documentation"
- "latest version"
- "online"
- "docs for"
- "look up the latest"
Before any web lookup, check Brek's `research` tool first — a persistent semantic cache of prior findings. If nothing relevant is cached, do the lookup, then save the result back with `research save`.

## mesh-converse
- "tell the"
- "ask the"
- "let the manager know"
- "coordinate with"
- "ping the"
- "the other agent"
- "report to"
- "hand off to"
- "notify the"
To reach another agent, use Brek's `converse` (address by session_id from `search_sessions`, not by name) — and always reply to any [mesh:...] message you receive.

## record-memory
- "worth remembering"
- "note for later"
- "for future reference"
- "remember this"
- "make a note"
- "keep in mind for later"
- "important to remember"
- "decided to"
- "we decided"
- "the decision"
- "turns out"
- "gotcha"
- "for the record"
- "don't forget"
If this is a durable fact — a decision and its why, a gotcha, how something works, who owns what, or where things stand — record it with Brek's `memory` tool (`add`) so it lands in this project's memory and is surfaced back to any agent working here. Don't leave it only in the transcript.
)md";

std::optional<fs::path> home_dir() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home);
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

// A database row of either table, in one shape.
struct StoredRule {
    int64_t id = 0;
    std::optional<int64_t> legacy_rule_id;
    bool central = false;
    std::string triggers;
    std::string rule_text;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> examples;
    double created_at = 0;
    std::optional<std::string> scope;
    std::optional<std::string> scope_target;
    std::optional<double> updated_at;
    std::string source;
};

std::optional<Rule> from_stored(const StoredRule& row) {
    if (blank(row.rule_text)) return std::nullopt;
    Rule r;
    r.row_id = row.id;
    r.rule_text = row.rule_text;
    r.triggers = split_triggers(row.triggers);
    r.examples = split_examples(row.examples);
    r.scope = Scope::from_stored(row.scope, row.project_id.has_value(), row.project_name);
    r.builtin = row.source == "builtin";
    r.project_id = row.project_id;
    r.project_name = row.project_name;
    r.scope_target = row.scope_target;
    r.created_at = row.created_at;
    r.updated_at = row.updated_at;
    std::string key;
    if (!row.central)
        key = "house:" + std::to_string(row.id);
    else if (row.legacy_rule_id)
        key = "house:" + std::to_string(*row.legacy_rule_id);
    else
        key = "house:cs:" + std::to_string(row.id);
    r.nudge_id = claim_id(key, row.updated_at);
    return r;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    }
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

}  // namespace

std::optional<Scope> Scope::parse(std::string_view word) {
    const std::string w = text::ascii_lower(text::trim(word));
    if (w == "all" || w == "system" || w == "global") return Scope{System};
    if (w == "mac" || w == "machine") return Scope{Machine};
    if (w == "project") return Scope{Project};
    if (w == "agent" || w == "session") return Scope{Agent};
    return std::nullopt;
}

Scope Scope::from_stored(const std::optional<std::string>& word, bool project_id_present,
                         const std::optional<std::string>& project_name) {
    if (word)
        if (auto parsed = parse(*word)) return *parsed;
    if (project_id_present || (project_name && !blank(*project_name))) return Scope{Project};
    return Scope{System};
}

std::string fnv1a_hex(std::string_view bytes) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", h);
    return buf;
}

std::string claim_id(std::string_view key, std::optional<double> updated_at) {
    std::string out(key);
    if (updated_at && *updated_at > 0 && std::isfinite(*updated_at))
        out += "@" + std::to_string(static_cast<int64_t>(std::trunc(*updated_at)));
    return out;
}

std::vector<std::string> split_triggers(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string t = text::ascii_lower(text::trim_unicode(piece));
        if (!t.empty()) out.push_back(std::move(t));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<std::string> split_examples(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    for (auto line : text::lines(*text)) {
        std::string t = trimmed(line);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::vector<Rule> db_rules() {
    std::vector<StoredRule> rows;
    if (central_stream::enabled()) {
        auto listed = central_stream::cs_list_house_rules(true);
        if (!listed) return {};
        for (auto& r : *listed)
            rows.push_back({r.id, r.legacy_rule_id, true, std::move(r.triggers), std::move(r.rule_text), r.project_id,
                            std::move(r.project_name), std::move(r.examples), r.created_at, std::move(r.scope),
                            std::move(r.scope_target), r.updated_at, std::move(r.source)});
    } else {
        auto listed = session_log::list_house_rules(session_log::RuleFilter::EnabledOnly);
        if (!listed) return {};
        for (auto& r : *listed)
            rows.push_back({r.id, std::nullopt, false, std::move(r.triggers), std::move(r.rule_text), r.project_id,
                            std::move(r.project_name), std::move(r.examples), r.created_at, std::move(r.scope),
                            std::move(r.scope_target), r.updated_at, std::move(r.source)});
    }
    std::vector<Rule> out;
    for (const auto& row : rows)
        if (auto rule = from_stored(row)) out.push_back(std::move(*rule));
    return out;
}

std::vector<Rule> user_rules() {
    const auto home = home_dir();
    if (!home) return {};
    auto content = paths::read_file(*home / ".brek" / "house_rules.txt");
    if (!content) return {};
    const std::string text_utf8 = text::utf8_lossy(*content);
    std::vector<Rule> out;
    for (auto raw : text::lines(text_utf8)) {
        const std::string line = trimmed(raw);
        if (line.empty() || line.starts_with('#')) continue;
        Rule r;
        const size_t bar = line.find('|');
        if (bar != std::string::npos) {
            r.triggers = split_triggers(std::string_view(line).substr(0, bar));
            r.rule_text = trimmed(std::string_view(line).substr(bar + 1));
            if (r.rule_text.empty()) continue;
        } else {
            r.rule_text = line;
        }
        r.nudge_id = "user:" + fnv1a_hex(r.rule_text);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Rule> builtin_rules_from(std::string_view markdown) {
    std::vector<Rule> out;
    std::optional<Rule> current;
    std::vector<std::string> text_lines;
    bool in_comment = false;
    auto close = [&] {
        if (!current) return;
        std::string body;
        for (size_t i = 0; i < text_lines.size(); ++i) {
            if (i) body += ' ';
            body += text_lines[i];
        }
        if (!blank(body)) {
            current->rule_text = std::move(body);
            out.push_back(std::move(*current));
        }
        current.reset();
        text_lines.clear();
    };
    for (auto raw : text::lines(markdown)) {
        const std::string line = trimmed(raw);
        if (in_comment) {
            if (line.find("-->") != std::string::npos) in_comment = false;
            continue;
        }
        if (line.starts_with("<!--")) {
            if (line.find("-->") == std::string::npos) in_comment = true;
            continue;
        }
        if (line.starts_with("## ")) {
            close();
            Rule r;
            r.nudge_id = trimmed(std::string_view(line).substr(3));
            r.builtin = true;
            current = std::move(r);
            continue;
        }
        if (!current || line.empty() || line.starts_with('#')) continue;
        const bool trigger_shaped = line.size() > 3 && line.starts_with("- \"") && line.ends_with('"');
        if (trigger_shaped && text_lines.empty()) {
            current->triggers.push_back(line.substr(3, line.size() - 4));
            continue;
        }
        text_lines.push_back(line);
    }
    close();
    return out;
}

std::string_view builtin_rules_fallback() { return kBuiltinRules; }

std::vector<Rule> builtin_rules() {
    return builtin_rules_from(role_split::bundled_default("house-rules.md", kBuiltinRules));
}

bool home_marker(std::string_view name) {
    const auto home = home_dir();
    if (!home) return false;
    struct stat st {};
    return ::stat((*home / ".brek" / std::string(name)).c_str(), &st) == 0;
}

bool off() {
    const auto v = env::value("BREK_HOUSE_RULES");
    if (v && *v == "0") return true;
    return home_marker("house_rules.off");
}

bool builtin_on() {
    const auto v = env::value("BREK_HOUSE_RULES");
    if (v && *v == "1") return true;
    return home_marker("house_rules.on");
}

std::string describe_scope(Scope scope, const std::optional<std::string>& project_name,
                           const std::optional<std::string>& target) {
    auto with = [](std::string word, const std::optional<std::string>& extra) {
        if (extra && !blank(*extra)) word += " " + trimmed(*extra);
        return word;
    };
    switch (scope.kind) {
        case Scope::System: return "system";
        case Scope::Project: return with("project", project_name);
        case Scope::Agent: return with("agent", target);
        case Scope::Machine: return with("machine", target);
    }
    return "system";
}

std::string scope_label(const Rule& rule) { return describe_scope(rule.scope, rule.project_name, rule.scope_target); }

std::string norm_machine(std::string_view name) {
    const std::string n = text::ascii_lower(text::trim_unicode(name));
    if (n.empty() || n == "host" || n == "this" || n == "here" || n == "local" || n == "this mac") return "local";
    return n;
}

bool in_scope(const Rule& rule, const RuleCtx& ctx) {
    switch (rule.scope.kind) {
        case Scope::System: return true;
        case Scope::Project:
            if (rule.project_id) return ctx.project_id && *ctx.project_id == *rule.project_id;
            return rule.project_name && !blank(*rule.project_name) && ctx.project_name &&
                   iequal_ascii(trimmed(*rule.project_name), trimmed(*ctx.project_name));
        case Scope::Agent: {
            if (!rule.scope_target || blank(*rule.scope_target)) return false;
            const std::string target = trimmed(*rule.scope_target);
            std::string_view digits = target;
            while (digits.starts_with('#')) digits.remove_prefix(1);
            if (auto id = parse_i64(digits); id && ctx.session_id && *id == *ctx.session_id) return true;
            return std::any_of(ctx.names.begin(), ctx.names.end(),
                               [&](const std::string& n) { return iequal_ascii(target, trimmed(n)); });
        }
        case Scope::Machine:
            if (!rule.scope_target || blank(*rule.scope_target)) return false;
            return norm_machine(*rule.scope_target) == norm_machine(ctx.machine);
    }
    return false;
}

bool eligible(const std::vector<std::string>& triggers, const std::optional<std::string>& text) {
    if (triggers.empty()) return true;
    if (!text) return false;
    return std::any_of(triggers.begin(), triggers.end(),
                       [&](const std::string& t) { return text->find(t) != std::string::npos; });
}

std::string one_line(std::string_view text) {
    std::string out;
    for (auto word : text::unicode_words(text)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::optional<int64_t> active_project_id_for_name(const std::string& project_name) {
    if (central_stream::enabled()) return central_stream::cs_project_id_for_name(project_name);
    return session_log::project_id_for_name(project_name);
}

RuleCtx RuleCtx::for_record(const session_log::TmuxSessionRecord& record) {
    RuleCtx ctx;
    ctx.names.push_back(record.tmux_name);
    if (record.display_name && !blank(*record.display_name)) ctx.names.push_back(*record.display_name);
    ctx.machine = record.machine_id;
    ctx.project_name = record.project_name;
    ctx.session_id = record.id;
    if (central_stream::enabled()) {
        ctx.project_id = central_stream::cs_session_project_id(record.tmux_name, record.machine_id);
    } else {
        auto found = session_log::find_session_by_name_and_machine(record.tmux_name, record.machine_id);
        if (found && *found) ctx.project_id = (*found)->project_id;
    }
    return ctx;
}

RuleCtx RuleCtx::for_new_session(const std::string& project_name, const std::string& machine,
                                 const std::optional<std::string>& agent_name) {
    RuleCtx ctx;
    const std::string project = trimmed(project_name);
    if (!project.empty()) {
        ctx.project_id = active_project_id_for_name(project);
        ctx.project_name = project;
    }
    if (agent_name && !blank(*agent_name)) ctx.names.push_back(*agent_name);
    ctx.machine = machine;
    return ctx;
}

namespace {

RuleDoc doc_of(const Rule& r) {
    RuleDoc d;
    d.rule_text = r.rule_text;
    d.scope_text = scope_label(r);
    d.examples = r.examples;
    d.row_id = *r.row_id;
    d.changed_at = r.updated_at ? std::max(*r.updated_at, r.created_at) : r.created_at;
    return d;
}

}  // namespace

std::vector<RuleDoc> rule_docs(const std::optional<RuleCtx>& ctx) {
    std::vector<RuleDoc> out;
    for (const auto& r : db_rules()) {
        if (!r.row_id) continue;
        if (ctx && !in_scope(r, *ctx)) continue;
        out.push_back(doc_of(r));
    }
    return out;
}

std::optional<RuleDoc> rule_doc(int64_t row_id) {
    for (const auto& r : db_rules())
        if (r.row_id && *r.row_id == row_id) return doc_of(r);
    return std::nullopt;
}

}  // namespace brek::house_rules
