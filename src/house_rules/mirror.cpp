// ~/.brek/user/rules.md: every house rule in one file the user can read.
// Output only: it is rewritten from the rules whenever they may have changed.

#include "house_rules/house_rules.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

#include <algorithm>

namespace brek::house_rules {

namespace {

constexpr std::string_view kTarget = "brek_core::house_rules";

constexpr std::string_view kHeader =
    "# Your rules\n\nBrek writes this file from its database each time a rule changes. Edits here are overwritten. "
    "To change a rule, ask an agent (\"add this to the rules\", \"change that rule to this project\"), which calls "
    "`house_rule` (add, update, remove, list).\n";

struct Section {
    Scope::Kind kind;
    std::string_view heading;
};

constexpr Section kSections[] = {
    {Scope::System, "System: every agent, every project"},
    {Scope::Machine, "Machine: every agent on one Mac"},
    {Scope::Project, "Project"},
    {Scope::Agent, "Agent: one session"},
};

}  // namespace

std::string mirror_group_label(const Rule& rule) {
    const auto& field = rule.scope.kind == Scope::Project ? rule.project_name : rule.scope_target;
    if (!field) return "(unnamed)";
    const std::string label(text::trim_unicode(*field));
    return label.empty() ? "(unnamed)" : label;
}

std::string mirror_rule_line(const Rule& rule) {
    std::string line = "- " + one_line(rule.rule_text);
    if (rule.row_id) line += " (#" + std::to_string(*rule.row_id) + ")";
    return line + "\n";
}

std::optional<std::filesystem::path> mirror_path() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / ".brek" / "user" / "rules.md";
}

std::string render_mirror() {
    std::vector<Rule> db, file;
    for (auto& r : db_rules())
        if (r.row_id) db.push_back(std::move(r));
    for (auto& r : user_rules())
        if (r.nudge_id.starts_with("user:")) file.push_back(std::move(r));

    std::string out(kHeader);
    if (off()) out += "\n**Rules are off** (`~/.brek/house_rules.off` exists). Agents do not see them until it is removed.\n";
    if (db.empty() && file.empty()) return out + "\n_No rules yet._\n";

    for (const auto& section : kSections) {
        std::vector<const Rule*> rules;
        for (const auto& r : db)
            if (r.scope.kind == section.kind) rules.push_back(&r);
        if (rules.empty()) continue;
        out += "\n## " + std::string(section.heading) + "\n";
        if (section.kind == Scope::System) {
            std::sort(rules.begin(), rules.end(), [](const Rule* a, const Rule* b) { return *a->row_id < *b->row_id; });
            out += "\n";
            for (const auto* r : rules) out += mirror_rule_line(*r);
            continue;
        }
        std::sort(rules.begin(), rules.end(), [](const Rule* a, const Rule* b) {
            const std::string la = text::ascii_lower(mirror_group_label(*a));
            const std::string lb = text::ascii_lower(mirror_group_label(*b));
            if (la != lb) return la < lb;
            return *a->row_id < *b->row_id;
        });
        std::optional<std::string> previous;
        for (const auto* r : rules) {
            const std::string label = mirror_group_label(*r);
            if (!previous || *previous != label) out += "\n### " + label + "\n\n";
            previous = label;
            out += mirror_rule_line(*r);
        }
    }
    if (!file.empty()) {
        out += "\n## From ~/.brek/house_rules.txt (every agent)\n\n";
        for (const auto& r : file) out += mirror_rule_line(r);
    }
    return out;
}

void write_mirror() {
    const auto path = mirror_path();
    if (!path) return;
    const std::string content = render_mirror();
    if (auto present = paths::read_file(*path); present && *present == content) return;
    (void)paths::create_folders(path->parent_path());
    if (auto written = paths::write_atomic(*path, content); !written)
        log::warn(kTarget, "house_rules: cannot write {}: {}", path->string(), written.error().message);
}

}  // namespace brek::house_rules
