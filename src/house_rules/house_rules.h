#pragma once
// House rules: standing instructions the user gives to every agent or to some
// of them. They come from the rules table (the central stream's or the
// registry's), the user's own ~/.brek/house_rules.txt and the built-in
// house-rules.md, and reach agents as nudges appended to messages, as the
// "Your rules" block of a briefing, and as interruptions when an agent's
// output matches a rule's meaning.

#include "base/error.h"
#include "session_log/record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::house_rules {

// Which agents a rule is for; the kind's number is its rank in briefing order.
struct Scope {
    enum Kind : uint8_t { System = 0, Machine = 1, Project = 2, Agent = 3 };
    Kind kind = System;

    // "all", "system", "global", "mac", "machine", "project", "agent",
    // "session" after trimming and ASCII lower-casing; anything else is none.
    static std::optional<Scope> parse(std::string_view word);
    // The parsed word, else Project when the rule names a project, else System.
    static Scope from_stored(const std::optional<std::string>& word, bool project_id_present,
                             const std::optional<std::string>& project_name);
    int rank() const { return kind; }
    bool operator==(const Scope&) const = default;
};

struct Rule {
    std::string nudge_id;  // claimed once per session; the rule's name in logs
    std::optional<int64_t> row_id;
    std::string rule_text;
    std::vector<std::string> triggers;  // lower-cased for database and user-file rules
    std::vector<std::string> examples;
    Scope scope;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> scope_target;
    double created_at = 0;
    std::optional<double> updated_at;
    bool builtin = false;
};

// The session a rule's scope is tested against.
struct RuleCtx {
    std::optional<int64_t> project_id;
    std::optional<int64_t> session_id;
    std::vector<std::string> names;
    std::string machine;
    std::optional<std::string> project_name;

    static RuleCtx for_record(const session_log::TmuxSessionRecord& record);
    static RuleCtx for_new_session(const std::string& project_name, const std::string& machine,
                                   const std::optional<std::string>& agent_name);
};

// A database rule as a document for the house_rule tool and recall hints.
struct RuleDoc {
    std::string rule_text;
    std::string scope_text;
    std::vector<std::string> examples;
    int64_t row_id = 0;
    double changed_at = 0;
};

// ---- sources and scopes ----

// Enabled database rules, newest first; any error gives none.
std::vector<Rule> db_rules();
// The user's file, in file order; none without HOME or a readable file.
std::vector<Rule> user_rules();
std::vector<Rule> builtin_rules_from(std::string_view markdown);
// The shipped house-rules.md (or the copy compiled in).
std::vector<Rule> builtin_rules();
std::string_view builtin_rules_fallback();

// All rules off: BREK_HOUSE_RULES exactly "0" or ~/.brek/house_rules.off.
bool off();
// Built-in rules on: BREK_HOUSE_RULES exactly "1" or ~/.brek/house_rules.on.
bool builtin_on();
// Whether ~/.brek/<name> exists; false when HOME is not set.
bool home_marker(std::string_view name);

std::string describe_scope(Scope scope, const std::optional<std::string>& project_name,
                           const std::optional<std::string>& target);
std::string scope_label(const Rule& rule);
std::string norm_machine(std::string_view name);
bool in_scope(const Rule& rule, const RuleCtx& ctx);
// `text` is expected lower-cased.
bool eligible(const std::vector<std::string>& triggers, const std::optional<std::string>& text);
std::string one_line(std::string_view text);
std::string claim_id(std::string_view key, std::optional<double> updated_at);
std::vector<RuleDoc> rule_docs(const std::optional<RuleCtx>& ctx);
std::optional<RuleDoc> rule_doc(int64_t row_id);
std::optional<int64_t> active_project_id_for_name(const std::string& project_name);
std::vector<std::string> split_triggers(std::string_view text);
std::vector<std::string> split_examples(const std::optional<std::string>& text);
// FNV-1a 32-bit of the bytes as 8 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// ---- matching output and search ----

using Match = std::pair<std::string, std::string>;  // nudge_id, rule_text

std::vector<Match> match_output(std::string_view output, const RuleCtx& ctx);
std::vector<Match> match_output_keyword(std::string_view output, const RuleCtx& ctx);
std::vector<std::string> anchor_corpus(const Rule& rule);
float env_f32(const char* name, float fallback);
// The text match_output embeds: the last non-blank lines of the output.
std::string output_window(std::string_view stripped_output);

using Ranked = std::vector<std::pair<RuleDoc, float>>;
struct SearchResult {
    Ranked hits;
    bool by_embedding = false;
};
SearchResult search(const std::string& query, size_t limit);
Ranked rank_by_vector(const std::vector<float>& query, const std::vector<RuleDoc>& docs,
                      const std::vector<std::optional<std::vector<float>>>& vectors, size_t limit);
Ranked rank_by_keywords(const std::string& query, const std::vector<RuleDoc>& docs, size_t limit);
std::optional<std::vector<float>> rule_vector(const std::string& rule_text);
std::vector<std::vector<float>> example_vectors(const std::vector<std::string>& examples);

// ---- nudges and the briefing block ----

std::optional<std::string> nudge(const std::string& session_name, const std::string& machine_id,
                                 const std::optional<std::string>& message);
std::optional<std::string> brief_block(const RuleCtx& ctx);
std::optional<std::string> inline_rules(const RuleCtx& ctx);
Result<bool> claim_nudge(int64_t session_id, const std::string& key);
void mark_seen(int64_t session_id, int64_t rule_row_id);

// ---- the mirror file ----

std::optional<std::filesystem::path> mirror_path();
std::string render_mirror();
void write_mirror();
std::string mirror_group_label(const Rule& rule);
std::string mirror_rule_line(const Rule& rule);

namespace detail {
// Empties the embedding caches and the counter-example set (tests swap engines).
void reset_caches();
}  // namespace detail

}  // namespace brek::house_rules
