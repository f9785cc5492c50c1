// The user's house rules as agents reach them: add, update, list, search,
// read and remove, in the store the central-stream switch picks at the start
// of the call. Its catalogue entry stands with the other standing tools'.
//
// Who may write is decided from the session the front door proved, never from
// the arguments: the top Manager writes any rule; every other session writes
// only rules of its own project or its own session; a call relayed from
// another Mac, or one no front door proved, reads but never writes.

#include "mcp_handler/tools.h"

#include "base/json.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "house_rules/house_rules.h"
#include "mcp_handler/context.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/recall_notes.h"
#include "session_log/house_rules.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;
using house_rules::Scope;
using session_log::HouseRuleScope;

// ---- reading the arguments

std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
    return brek::json::text_member(arguments, key);
}

// A target: a number as its decimal text, a string that is not blank trimmed, else nothing.
std::optional<std::string> target_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v) return std::nullopt;
    if (v->is_number()) return v->dump();
    if (v->is_string()) {
        std::string t = text::trim(v->get_ref<const std::string&>());
        if (!t.empty()) return t;
    }
    return std::nullopt;
}

// A whole JSON number; a negative one is kept (the store then finds nothing).
std::optional<int64_t> integer_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

// Triggers from a comma list or an array; examples from lines or an array.
std::vector<std::string> pieces(const json& arguments, std::string_view key, char separator) {
    std::vector<std::string> out;
    auto keep = [&](std::string_view piece) {
        if (auto t = text::trim(piece); !t.empty()) out.push_back(std::move(t));
    };
    const json* v = brek::json::member(arguments, key);
    if (!v) return out;
    if (v->is_array()) {
        for (const auto& item : *v)
            if (item.is_string()) keep(item.get_ref<const std::string&>());
    } else if (v->is_string()) {
        std::string_view s = v->get_ref<const std::string&>();
        if (separator == '\n') {
            for (auto line : text::lines(s)) keep(line);
        } else {
            for (size_t start = 0;;) {
                const size_t at = s.find(separator, start);
                keep(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
                if (at == std::string_view::npos) break;
                start = at + 1;
            }
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
    return out;
}

// ---- scopes

std::string_view kind_word(Scope::Kind kind) {
    switch (kind) {
        case Scope::System: return "system";
        case Scope::Machine: return "machine";
        case Scope::Project: return "project";
        case Scope::Agent: return "agent";
    }
    return "system";
}

Scope stored_kind(const HouseRuleScope& scope) {
    return Scope::from_stored(scope.scope, scope.project_id.has_value(), scope.project_name);
}

std::string describe(const HouseRuleScope& scope) {
    return house_rules::describe_scope(stored_kind(scope), scope.project_name, scope.scope_target);
}

std::string off_note() {
    return house_rules::off()
               ? "\n  Note: rules are OFF (~/.brek/house_rules.off exists), so no agent sees this until that file is "
                 "removed."
               : "";
}

// Who a scope reaches, in words.
std::string scope_audience(std::string_view word) {
    const auto scope = Scope::parse(word);
    if (!scope) return "every agent, every project";
    switch (scope->kind) {
        case Scope::System: return "every agent, every project";
        case Scope::Project: return "every agent in that project";
        case Scope::Agent: return "that one session";
        case Scope::Machine: return "every agent on that Mac";
    }
    return "every agent, every project";
}

Result<HouseRuleScope> project_scope(const json& arguments, const session_tools::Caller& caller) {
    if (auto name = target_arg(arguments, "project")) {
        const auto id = central_stream::enabled() ? central_stream::cs_project_id_for_name(*name)
                                                  : session_log::project_id_for_name(*name);
        return HouseRuleScope{"project", id, *name, std::nullopt};
    }
    auto own = session_tools::resolve_caller_project(arguments, caller, "a project rule");
    if (!own) return fail("scope 'project' needs `project` (a project name): " + own.error().message);
    return HouseRuleScope{"project", own->project_id, own->project_name, std::nullopt};
}

Result<HouseRuleScope> agent_scope(const json& arguments, const session_tools::Caller& caller) {
    auto agent = target_arg(arguments, "agent");
    if (!agent && caller.session_id) agent = std::to_string(*caller.session_id);
    if (!agent) return fail("scope 'agent' needs `agent` (a session id or alias); your own session id is unknown");
    return HouseRuleScope{"agent", std::nullopt, std::nullopt, *agent};
}

HouseRuleScope machine_scope(const json& arguments, const session_tools::Caller& caller) {
    auto machine = target_arg(arguments, "machine");
    if (!machine) machine = optional_machine(arguments, "from_machine");
    if (!machine && caller.session_id)
        if (auto row = session_log::load_session(*caller.session_id); row && *row) machine = (*row)->machine_id;
    std::string m = machine.value_or("local");
    const auto self = fleet_name();
    if (self && text::ascii_lower(text::trim(*self)) == text::ascii_lower(text::trim(m)))
        m = "local";
    else
        m = house_rules::norm_machine(m);
    return HouseRuleScope{"machine", std::nullopt, std::nullopt, m};
}

Result<std::optional<HouseRuleScope>> scope_from(const json& arguments, const session_tools::Caller& caller) {
    std::optional<Scope::Kind> kind;
    if (auto word = string_arg(arguments, "scope"); word && !text::trim(*word).empty()) {
        auto parsed = Scope::parse(*word);
        if (!parsed) return fail(fmt::format("unknown scope '{}' (system|project|agent|machine)", text::trim(*word)));
        kind = parsed->kind;
    } else if (target_arg(arguments, "project")) {
        kind = Scope::Project;
    } else if (target_arg(arguments, "agent")) {
        kind = Scope::Agent;
    } else if (target_arg(arguments, "machine")) {
        kind = Scope::Machine;
    }
    if (!kind) return std::optional<HouseRuleScope>{};
    switch (*kind) {
        case Scope::System: return std::optional{HouseRuleScope{"system", {}, {}, {}}};
        case Scope::Project: return std::optional{BREK_TRY(project_scope(arguments, caller))};
        case Scope::Agent: return std::optional{BREK_TRY(agent_scope(arguments, caller))};
        case Scope::Machine: return std::optional{machine_scope(arguments, caller)};
    }
    return std::optional<HouseRuleScope>{};
}

// ---- who may write

struct Writer {
    session_tools::Caller caller;
    bool top = false;
    house_rules::RuleCtx ctx;
};

Result<Writer> writer_of(const CallContext& call) {
    const auto caller = proven_caller(call);
    if (caller.origin_machine)
        return fail(fmt::format("Not changed: a call relayed from {} may read house rules but not change them. Ask "
                                "the top Manager of this Mac to change them.",
                                *caller.origin_machine));
    std::optional<session_log::TmuxSessionRecord> row;
    if (caller.session_id)
        if (auto loaded = session_log::load_session(*caller.session_id); loaded && *loaded) row = std::move(**loaded);
    if (!row)
        return fail("Not changed: house rules are changed only by an agent session that the tool server can prove "
                    "(call from your agent's own pane, with BREK_SESSION_ID set); anyone may list, search and get "
                    "them.");
    return Writer{caller, session_log::is_manager_above_all(row->id), house_rules::RuleCtx::for_record(*row)};
}

// The refusal for a scope the writer may not touch, or none.
std::optional<std::string> refusal(const Writer& w, const HouseRuleScope& scope) {
    if (w.top) return std::nullopt;
    house_rules::Rule rule;
    rule.scope = stored_kind(scope);
    rule.project_id = scope.project_id;
    rule.project_name = scope.project_name;
    rule.scope_target = scope.scope_target;
    const bool own = (rule.scope.kind == Scope::Project || rule.scope.kind == Scope::Agent) &&
                     house_rules::in_scope(rule, w.ctx);
    if (own) return std::nullopt;
    return fmt::format(
        "Not changed: {} rules are added, changed and removed only by the top Manager. You may write rules of your own "
        "project (scope=project) or your own session (scope=agent); ask the top Manager for anything wider.",
        rule.scope.kind == Scope::System    ? "system"
        : rule.scope.kind == Scope::Machine ? "machine"
        : rule.scope.kind == Scope::Project ? "another project's"
                                            : "another session's");
}

// ---- the store picked at the start of the call

struct StoredRule {
    int64_t id = 0;
    bool enabled = true;
    std::string triggers;
    std::string rule_text;
    std::optional<std::string> examples;
    HouseRuleScope scope;
};

class Store {
public:
    Store() : m_central(central_stream::enabled()) {}

    Result<std::vector<StoredRule>> list() const {
        std::vector<StoredRule> out;
        if (m_central) {
            for (auto& r : BREK_TRY(central_stream::cs_list_house_rules(false)))
                out.push_back({r.id, r.enabled, std::move(r.triggers), std::move(r.rule_text), std::move(r.examples),
                               {r.scope.value_or(""), r.project_id, std::move(r.project_name), std::move(r.scope_target)}});
        } else {
            for (auto& r : BREK_TRY(session_log::list_house_rules(session_log::RuleFilter::All)))
                out.push_back({r.id, r.enabled, std::move(r.triggers), std::move(r.rule_text), std::move(r.examples),
                               {r.scope.value_or(""), r.project_id, std::move(r.project_name), std::move(r.scope_target)}});
        }
        return out;
    }
    Result<std::optional<StoredRule>> find(int64_t id) const {
        for (auto& r : BREK_TRY(list()))
            if (r.id == id) return std::optional{std::move(r)};
        return std::optional<StoredRule>{};
    }
    Result<int64_t> add(const std::string& triggers, const std::string& text, const HouseRuleScope& scope,
                        const std::string& examples) const {
        return m_central ? central_stream::cs_add_house_rule(triggers, text, scope, examples)
                         : session_log::add_house_rule(triggers, text, scope, examples);
    }
    Result<bool> update(int64_t id, const std::optional<std::string>& text,
                        const std::optional<HouseRuleScope>& scope) const {
        return m_central ? central_stream::cs_update_house_rule(id, text, scope)
                         : session_log::update_house_rule(id, text, scope);
    }
    Result<bool> remove(int64_t id) const {
        return m_central ? central_stream::cs_remove_house_rule(id) : session_log::remove_house_rule(id);
    }

private:
    bool m_central;
};

// ---- actions

Result<std::string> add(const CallContext& call, const json& arguments, const Store& store) {
    const auto writer = BREK_TRY(writer_of(call));
    const auto text = string_arg(arguments, "text");
    const std::string rule_text = text ? text::trim(*text) : std::string();
    if (rule_text.empty()) return fail("missing 'text' — the rule/instruction the agent should follow");
    const auto triggers = pieces(arguments, "triggers", ',');
    const auto examples = pieces(arguments, "examples", '\n');
    auto scope = BREK_TRY(scope_from(arguments, writer.caller));
    // Without a scope the top Manager's rule is for everyone; anyone else's stays in their own project.
    if (!scope)
        scope = writer.top ? HouseRuleScope{"system", {}, {}, {}} : BREK_TRY(project_scope(json::object(), writer.caller));
    if (auto refused = refusal(writer, *scope)) return fail(*refused);

    const int64_t id = BREK_TRY(store.add(joined(triggers, ", "), rule_text, *scope, joined(examples, "\n")));
    house_rules::write_mirror();
    if (writer.caller.session_id) house_rules::mark_seen(*writer.caller.session_id, id);

    std::string resurfacing;
    if (!triggers.empty())
        resurfacing = fmt::format(
            "\n  Also resurfaces on turns containing: {}.{}", joined(triggers, ", "),
            examples.empty() ? std::string(" No examples given, so live-output guardrail matching uses weaker "
                                           "text+trigger anchors.")
                             : fmt::format(" {} example(s) captured as guardrail anchors.", examples.size()));
    return fmt::format(
        "Added rule #{}, scope: {} ({}).\n  {}\n  New sessions see it in their brief; running sessions get it on their "
        "next turn. Tell the user the scope you picked; to change it: house_rule update id={} "
        "scope=system|project|agent|machine.{}{}",
        id, describe(*scope), scope_audience(kind_word(stored_kind(*scope).kind)), rule_text, id, resurfacing,
        off_note());
}

Result<std::string> get(const CallContext& call, const json& arguments) {
    const auto id = integer_arg(arguments, "id");
    if (!id) return fail("missing 'id' — from 'list', 'search' or a 'Related rule' hint");
    const auto doc = house_rules::rule_doc(*id);
    if (!doc) return fail(fmt::format("No enabled rule #{}.", *id));
    note_agent_open(proven_caller(call).session_id, "rule", *id);
    return fmt::format("Rule #{} ({}):\n{}{}", *id, doc->scope_text, doc->rule_text, off_note());
}

Result<std::string> list(const Store& store) {
    const auto rules = BREK_TRY(store.list());
    if (rules.empty()) return "(no rules yet — add one with action=add)" + off_note();
    std::string out;
    for (const auto& r : rules) {
        const auto triggers = house_rules::split_triggers(r.triggers);
        const size_t examples = house_rules::split_examples(r.examples).size();
        out += fmt::format("#{}{} ({}){}{} {}\n", r.id, r.enabled ? "" : " [disabled]", describe(r.scope),
                           r.triggers.empty() || triggers.empty() ? "" : " [also on: " + r.triggers + "]",
                           examples ? fmt::format(" ({} examples)", examples) : "", r.rule_text);
    }
    return out + std::string(text::trim_unicode(off_note()));
}

Result<std::string> search(const json& arguments) {
    const auto query = string_arg(arguments, "query");
    const std::string q = query ? text::trim(*query) : std::string();
    if (q.empty()) return fail("missing 'query'");
    const int64_t top_k = std::clamp<int64_t>(integer_arg(arguments, "top_k").value_or(5), 1, 20);
    const auto found = house_rules::search(q, static_cast<size_t>(top_k));
    if (found.hits.empty()) return fmt::format("No rule matches '{}'.{}", q, off_note());
    std::string out = fmt::format("Rules for '{}', {}, best first:", q,
                                  found.by_embedding ? "by meaning" : "by keyword (the embedder is not ready)");
    for (const auto& [doc, score] : found.hits) {
        std::string line = house_rules::one_line(doc.rule_text);
        if (const auto chars = text::to_utf32(line); chars.size() > 200)
            line = text::from_utf32(std::u32string_view(chars).substr(0, 199)) + "…";
        out += fmt::format("\n  #{} ({}, {:.2f}): {}", doc.row_id, doc.scope_text, score, line);
    }
    return out + "\n  Read one in full with house_rule get id=<n>." + off_note();
}

Result<std::string> update(const CallContext& call, const json& arguments, const Store& store) {
    const auto writer = BREK_TRY(writer_of(call));
    const auto id = integer_arg(arguments, "id");
    if (!id) return fail("missing 'id' — get it from action=list");
    std::optional<std::string> new_text;
    if (auto t = string_arg(arguments, "text"); t && !text::trim(*t).empty()) new_text = text::trim(*t);
    const auto new_scope = BREK_TRY(scope_from(arguments, writer.caller));
    if (!new_text && !new_scope)
        return fail("nothing to update — pass `text` and/or `scope` (+ project/agent/machine)");
    const auto old = BREK_TRY(store.find(*id));
    if (!old) return fmt::format("No house rule #{}.", *id);
    if (auto refused = refusal(writer, old->scope)) return fail(*refused);
    if (new_scope)
        if (auto refused = refusal(writer, *new_scope)) return fail(*refused);

    if (!BREK_TRY(store.update(*id, new_text, new_scope))) return fmt::format("No house rule #{}.", *id);
    house_rules::write_mirror();
    if (writer.caller.session_id) house_rules::mark_seen(*writer.caller.session_id, *id);
    std::vector<std::string> changes;
    if (new_text) changes.push_back("text: " + *new_text);
    if (new_scope)
        changes.push_back(fmt::format("scope: {} ({})", describe(*new_scope),
                                      scope_audience(kind_word(stored_kind(*new_scope).kind))));
    return fmt::format("Updated rule #{}, {}. Sessions in its scope get the new version on their next turn.{}", *id,
                       joined(changes, ", "), off_note());
}

Result<std::string> remove(const CallContext& call, const json& arguments, const Store& store) {
    const auto writer = BREK_TRY(writer_of(call));
    const auto id = integer_arg(arguments, "id");
    if (!id) return fail("missing 'id' — get it from action=list");
    const auto old = BREK_TRY(store.find(*id));
    if (!old) return fmt::format("No house rule #{}.", *id);
    if (auto refused = refusal(writer, old->scope)) return fail(*refused);
    if (!BREK_TRY(store.remove(*id))) return fmt::format("No house rule #{}.", *id);
    house_rules::write_mirror();
    return fmt::format("Removed house rule #{}.", *id);
}

Result<std::string> tool_house_rule(const CallContext& call, const json& arguments) {
    const std::string action = string_arg(arguments, "action").value_or("list");
    const Store store;
    if (action == "add") return add(call, arguments, store);
    if (action == "get") return get(call, arguments);
    if (action == "list") return list(store);
    if (action == "search") return search(arguments);
    if (action == "update") return update(call, arguments, store);
    if (action == "remove") return remove(call, arguments, store);
    return fail(fmt::format("unknown action '{}' (add|update|list|remove)", action));
}

}  // namespace

void add_house_rule_tools(ToolTable& table) {
    table.handler({"brek_house_rule", "house_rule", "brek_rule", "rule"}, tool_house_rule);
}

}  // namespace brek::mcp_handler
