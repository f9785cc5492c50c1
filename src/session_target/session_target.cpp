#include "session_target/session_target.h"

#include "base/text.h"
#include "session_log/activity.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_target/alias.h"
#include "session_target/unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

namespace brek::session_target {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

bool is_blank(std::string_view text) {
    return unicode::trim(text).empty();
}

// An optional sign and one or more ASCII digits, parsed without overflow.
std::optional<int64_t> signed_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse the digits with the sign in place so that INT64_MIN stays in range.
    std::string digits = negative ? "-" + std::string(text) : std::string(text);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The words of a spoken form (which holds single blanks only).
std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> out;
    for (auto w : text::words(text)) out.emplace_back(w);
    return out;
}

std::string join(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        out.push_back(unicode::decode(text, i, len));
        i += len;
    }
    return out;
}

// Edit distance of at most one, in linear time: long names never cost a
// quadratic table.
bool within_one_edit(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Byte lengths bound the scalar lengths from above; a long way apart means
    // no single edit can bridge them (a scalar is at most four bytes).
    const size_t longer = std::max(a.size(), b.size()), shorter = std::min(a.size(), b.size());
    if (longer > 4 * (shorter + 1)) return false;
    const auto x = scalars(a), y = scalars(b);
    const auto& s = x.size() <= y.size() ? x : y;
    const auto& l = x.size() <= y.size() ? y : x;
    if (l.size() - s.size() > 1) return false;
    size_t i = 0;
    while (i < s.size() && s[i] == l[i]) ++i;
    if (i == s.size()) return true;
    if (s.size() == l.size()) return std::equal(s.begin() + i + 1, s.end(), l.begin() + i + 1);
    return std::equal(s.begin() + i, s.end(), l.begin() + i + 1);
}

std::string project_text(const TmuxSessionRecord& row) {
    return row.project_name.value_or("");
}

std::string base_alias(const TmuxSessionRecord& row, const std::string& project) {
    const std::string& base = row.display_name ? *row.display_name : row.tmux_name;
    static constexpr std::array<std::string_view, 4> kChosen = {"agent", "delegate", "manager", "project"};
    if (row.name_source && std::find(kChosen.begin(), kChosen.end(), *row.name_source) != kChosen.end()) {
        std::string whole = alias::full(base);
        if (!whole.empty()) return whole;
    }
    return alias::short_alias(base, project, row.tmux_name);
}

Target manager_target(const TmuxSessionRecord& row) {
    return target_of(row, alias_of(row, {}));
}

std::string quoted_name(std::string_view name) {
    return "'" + std::string(name) + "'";
}

Resolution by_session_id(int64_t id) {
    auto ro = session_log::shared_ro();
    if (!ro) return Refusal{Refusal::Unavailable{ro.error().message}};
    auto canonical = session_log::canonical_session_id_in(*ro, id);
    if (!canonical) return Refusal{Refusal::Unavailable{canonical.error().message}};
    auto row = session_log::load_session(*canonical);
    if (!row) return Refusal{Refusal::Unavailable{row.error().message}};
    if (!*row) return Refusal{Refusal::NotFound{"session_id " + std::to_string(id)}};
    if ((*row)->status == "closed") return Refusal{Refusal::Closed{(*row)->tmux_name, project_text(**row), (*row)->id}};
    return target_of(**row, alias_of(**row, {}));
}

}  // namespace

// ---- Targets and refusals -------------------------------------------------

nlohmann::json Target::echo() const {
    nlohmann::json out = {{"session_id", session_id},
                          {"tmux_name", tmux_name},
                          {"project", project},
                          {"machine_id", machine_id},
                          {"alias", alias}};
    if (manager_address) out["manager_address"] = *manager_address;
    if (manager_project_id) out["manager_project_id"] = *manager_project_id;
    if (managing_for_project_id) {
        out["managing_for_project_id"] = *managing_for_project_id;
        out["note"] = "P" + std::to_string(*managing_for_project_id) + " has no Manager of its own; Brek manages it";
    }
    return out;
}

std::string_view Refusal::code() const {
    return std::visit(Overload{[](const Missing&) { return std::string_view("missing"); },
                               [](const NotFound&) { return std::string_view("not_found"); },
                               [](const Closed&) { return std::string_view("closed"); },
                               [](const Ambiguous&) { return std::string_view("ambiguous"); },
                               [](const NoManager&) { return std::string_view("no_manager"); },
                               [](const Unavailable&) { return std::string_view("unavailable"); }},
                      kind);
}

std::string Refusal::message() const {
    return std::visit(
        Overload{
            [](const Missing&) {
                return std::string(
                    "missing: give a session_id or a session name (alias, tmux name or title). search_sessions lists "
                    "both.");
            },
            [](const NotFound& r) {
                return "not_found: no live session matches " + r.asked +
                       ". Nothing was sent. Call search_sessions and use the session_id or name it lists.";
            },
            [](const Closed& r) {
                return "closed: session_id " + std::to_string(r.session_id) + " ('" + r.tmux_name + "' in " +
                       (r.project.empty() ? std::string("no project") : r.project) +
                       ") is closed. Nothing was sent. That id is stale, not wrong — call search_sessions for the "
                       "live session.";
            },
            [](const Ambiguous& r) {
                std::string labels;
                for (const auto& c : r.candidates) {
                    if (!labels.empty()) labels += "; ";
                    labels += "id " + std::to_string(c.session_id) + " '" + c.alias + "' in " + c.project;
                }
                return "ambiguous: " + r.asked + " fits " + std::to_string(r.candidates.size()) + " sessions (" +
                       labels + "). Nothing was sent. Say which one: pass its session_id, or \"<name> in <project>\".";
            },
            [](const NoManager& r) {
                return "no_manager: project P" + std::to_string(r.project_id) +
                       " has no open Manager now. Nothing was sent. search_sessions lists who is in the project.";
            },
            [](const Unavailable& r) {
                return "unavailable: session store unreadable (" + r.detail + "). Nothing was sent.";
            }},
        kind);
}

nlohmann::json Refusal::to_json() const {
    nlohmann::json out = {{"ok", false}, {"code", std::string(code())}, {"message", message()}};
    if (const auto* c = std::get_if<Closed>(&kind)) {
        out["session_id"] = c->session_id;
        out["tmux_name"] = c->tmux_name;
        out["project"] = c->project;
    } else if (const auto* a = std::get_if<Ambiguous>(&kind)) {
        auto list = nlohmann::json::array();
        for (const auto& t : a->candidates) list.push_back(t.echo());
        out["candidates"] = std::move(list);
    } else if (const auto* m = std::get_if<NoManager>(&kind)) {
        out["project_id"] = m->project_id;
    }
    return out;
}

std::string Refusal::display() const {
    return to_json().dump();
}

// ---- Reading arguments ----------------------------------------------------

std::optional<int64_t> positive_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > 0 && v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const auto v = signed_decimal(unicode::trim(text));
        if (v && *v > 0) return v;
    }
    return std::nullopt;
}

std::optional<int64_t> project_label(std::string_view text) {
    text = unicode::trim(text);
    if (text.empty() || (text.front() != 'P' && text.front() != 'p')) return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto v = signed_decimal(text);
    if (v && *v > 0) return v;
    return std::nullopt;
}

Query from_args(const nlohmann::json& args, const std::vector<std::string_view>& id_keys,
                const std::vector<std::string_view>& name_keys, bool fuzzy) {
    Query q;
    q.fuzzy = fuzzy;
    if (!args.is_object()) return q;
    auto member = [&](std::string_view key) -> const nlohmann::json* {
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };
    for (auto key : id_keys)
        if (const auto* v = member(key); v && (q.session_id = positive_i64(*v))) break;
    std::optional<int64_t> to_project;
    if (const auto* v = member("to_project_id")) to_project = positive_i64(*v);
    for (auto key : name_keys) {
        const auto* v = member(key);
        if (!v || !v->is_string()) continue;
        const auto trimmed = unicode::trim(v->get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        q.name = std::string(trimmed);
        break;
    }
    if (to_project) {
        q.project_id = to_project;
        q.session_id.reset();
        q.name.reset();
        return q;
    }
    if (q.name && !q.session_id) {
        if (auto project = project_label(*q.name)) {
            q.project_id = project;
            q.name.reset();
        } else if (auto id = signed_decimal(*q.name); id && *id >= 1) {
            q.session_id = id;
            q.name.reset();
        }
    }
    return q;
}

Query with_machine(Query query, const std::optional<std::string>& machine) {
    if (machine && !is_blank(*machine))
        query.machine = *machine;
    else
        query.machine.reset();
    return query;
}

// ---- Folding and matching -------------------------------------------------

std::string spoken(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        const char32_t c = unicode::lower(unicode::decode(text, i, len));
        i += len;
        if (unicode::is_alnum(c)) {
            if (pending_space && !out.empty()) out += ' ';
            pending_space = false;
            unicode::append(out, c);
        } else {
            pending_space = true;
        }
    }
    return out;
}

std::vector<std::string> fields(const Target& target) {
    std::vector<std::string> out;
    for (const auto* f : {&target.alias, &target.tmux_name, &target.title}) {
        auto s = spoken(*f);
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

bool contains_words(std::string_view needle, std::string_view haystack) {
    const auto n = split_spaces(needle), h = split_spaces(haystack);
    if (n.empty() || n.size() > h.size()) return false;
    for (size_t start = 0; start + n.size() <= h.size(); ++start)
        if (std::equal(n.begin(), n.end(), h.begin() + static_cast<std::ptrdiff_t>(start))) return true;
    return false;
}

std::pair<std::string, std::optional<std::string>> split_project_hint(std::string_view text) {
    auto words = split_spaces(spoken(text));
    static constexpr std::array<std::string_view, 5> kLead = {"to", "the", "pane", "session", "project"};
    size_t first = 0;
    while (words.size() - first > 1 && std::find(kLead.begin(), kLead.end(), words[first]) != kLead.end()) ++first;
    size_t in = words.size();
    for (size_t i = words.size(); i > first; --i)
        if (words[i - 1] == "in") {
            in = i - 1;
            break;
        }
    if (in < words.size() && in != first && in + 1 != words.size())
        return {join(words, first, in), join(words, in + 1, words.size())};
    return {join(words, first, words.size()), std::nullopt};
}

std::optional<std::string> resolve_project(std::string_view hint, const std::vector<std::string>& labels) {
    const std::string h = spoken(hint);
    if (h.empty()) return std::nullopt;
    std::vector<std::string> folded;
    folded.reserve(labels.size());
    for (const auto& l : labels) folded.push_back(spoken(l));
    using Test = bool (*)(const std::string&, const std::string&);
    const Test tiers[] = {
        [](const std::string& label, const std::string& hint) { return label == hint; },
        [](const std::string& label, const std::string& hint) { return label.starts_with(hint); },
        [](const std::string& label, const std::string& hint) { return contains_words(hint, label); },
    };
    for (auto test : tiers) {
        std::optional<size_t> hit;
        size_t hits = 0;
        for (size_t i = 0; i < folded.size(); ++i)
            if (test(folded[i], h)) {
                if (!hit) hit = i;
                ++hits;
            }
        if (hits == 1) return labels[*hit];
        if (hits > 1) return std::nullopt;
    }
    return std::nullopt;
}

MatchResult match_in(std::string_view name, const std::vector<Target>& candidates, bool fuzzy) {
    if (name.empty() || candidates.empty()) return std::monostate{};
    std::vector<std::vector<std::string>> folded;
    folded.reserve(candidates.size());
    for (const auto& c : candidates) folded.push_back(fields(c));
    using Test = bool (*)(std::string_view field, std::string_view name);
    const Test tiers[] = {
        [](std::string_view f, std::string_view n) { return f == n; },
        [](std::string_view f, std::string_view n) { return f.starts_with(n); },
        [](std::string_view f, std::string_view n) { return contains_words(n, f); },
        [](std::string_view f, std::string_view n) { return within_one_edit(f, n); },
    };
    const size_t tier_count = fuzzy ? 4 : 1;
    for (size_t t = 0; t < tier_count; ++t) {
        std::vector<size_t> hits;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (std::any_of(folded[i].begin(), folded[i].end(),
                            [&](const std::string& f) { return tiers[t](f, name); }))
                hits.push_back(i);
        if (hits.empty()) continue;
        std::set<int64_t> ids;
        for (size_t i : hits) ids.insert(candidates[i].session_id);
        if (ids.size() == 1) return Match{candidates[hits.front()]};
        Ambiguity a;
        for (size_t i : hits) a.candidates.push_back(candidates[i]);
        return a;
    }
    return std::monostate{};
}

// ---- Aliases --------------------------------------------------------------

bool is_project_manager(const TmuxSessionRecord& row) {
    if (row.role != "pm" && row.role != "manager") return false;
    if (!row.project_path) return true;
    std::string_view path = *row.project_path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return !path.ends_with(session_log::kManagerHomeSuffix);
}

std::map<int64_t, std::string> assign_aliases(const std::vector<TmuxSessionRecord>& rows) {
    std::map<std::string, std::vector<const TmuxSessionRecord*>> groups;
    for (const auto& r : rows) groups[project_text(r)].push_back(&r);
    std::map<int64_t, std::string> out;
    for (auto& [project, members] : groups) {
        std::stable_sort(members.begin(), members.end(), [](const TmuxSessionRecord* a, const TmuxSessionRecord* b) {
            const bool ma = is_project_manager(*a), mb = is_project_manager(*b);
            if (ma != mb) return ma;
            return a->id < b->id;
        });
        std::map<std::string, int> seen;
        for (const auto* r : members) {
            std::string base = base_alias(*r, project);
            const int n = ++seen[base];
            out[r->id] = n == 1 ? base : base + " " + std::to_string(n);
        }
    }
    return out;
}

std::string alias_of(const TmuxSessionRecord& row, const std::vector<TmuxSessionRecord>& rows) {
    if (!rows.empty()) {
        const auto all = assign_aliases(rows);
        if (auto it = all.find(row.id); it != all.end()) return it->second;
    }
    return base_alias(row, project_text(row));
}

Target target_of(const TmuxSessionRecord& row, std::string alias_text) {
    Target t;
    t.tmux_name = row.tmux_name;
    t.machine_id = row.machine_id;
    t.status = row.status;
    t.project = project_text(row);
    t.alias = std::move(alias_text);
    t.title = row.display_name && !is_blank(*row.display_name) ? *row.display_name : row.tmux_name;
    t.session_id = row.id;
    return t;
}

// ---- Resolution -----------------------------------------------------------

Resolution resolve_with(const Query& query, const std::vector<TmuxSessionRecord>& rows) {
    const std::string name(unicode::trim(query.name.value_or("")));
    if (name.empty()) return Refusal{Refusal::Missing{}};
    std::optional<std::string> machine;
    if (query.machine) {
        machine = std::string(unicode::trim(*query.machine));
        if (machine->empty() || *machine == "host") machine = "local";
    }
    std::vector<TmuxSessionRecord> candidates_rows;
    for (const auto& r : rows)
        if (r.status != "closed" && (!machine || r.machine_id == *machine)) candidates_rows.push_back(r);
    const auto aliases = assign_aliases(candidates_rows);
    std::vector<Target> candidates;
    candidates.reserve(candidates_rows.size());
    for (const auto& r : candidates_rows) candidates.push_back(target_of(r, aliases.at(r.id)));

    const std::string asked = quoted_name(name);
    const auto [part, hint] = split_project_hint(name);
    if (part.empty()) return Refusal{Refusal::NotFound{asked}};

    if (!hint) {
        std::optional<size_t> only;
        size_t managers = 0;
        for (size_t i = 0; i < candidates_rows.size(); ++i)
            if (is_project_manager(candidates_rows[i]) && spoken(candidates[i].project) == part) {
                only = i;
                ++managers;
            }
        if (managers == 1) return candidates[*only];
    } else {
        std::vector<std::string> labels;
        for (const auto& c : candidates)
            if (!c.project.empty()) labels.push_back(c.project);
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        if (auto label = resolve_project(*hint, labels)) {
            std::vector<Target> in_project;
            for (const auto& c : candidates)
                if (c.project == *label) in_project.push_back(c);
            auto m = match_in(part, in_project, query.fuzzy);
            if (auto* hit = std::get_if<Match>(&m)) return hit->target;
            if (auto* many = std::get_if<Ambiguity>(&m)) return Refusal{Refusal::Ambiguous{asked, many->candidates}};
        }
    }
    auto m = match_in(part, candidates, query.fuzzy);
    if (auto* hit = std::get_if<Match>(&m)) return hit->target;
    if (auto* many = std::get_if<Ambiguity>(&m)) return Refusal{Refusal::Ambiguous{asked, many->candidates}};
    return Refusal{Refusal::NotFound{asked}};
}

Resolution resolve(const Query& query) {
    if (query.project_id) {
        auto manager = session_log::effective_manager_of_project(*query.project_id);
        if (!manager) return Refusal{Refusal::Unavailable{manager.error().message}};
        if (!*manager) return Refusal{Refusal::NoManager{*query.project_id}};
        Target t = manager_target((*manager)->manager);
        t.manager_project_id = (*manager)->project_id;
        if ((*manager)->top_level_stands_in) t.managing_for_project_id = *query.project_id;
        return t;
    }
    if (query.session_id) {
        if (auto by_address = session_log::manager_for_address(*query.session_id); by_address && *by_address) {
            Target t = manager_target(**by_address);
            t.manager_address = *query.session_id;
            return t;
        }
        return by_session_id(*query.session_id);
    }
    if (!query.name) return Refusal{Refusal::Missing{}};
    auto rows = session_log::list_mesh_visible_sessions();
    if (!rows) return Refusal{Refusal::Unavailable{rows.error().message}};
    return resolve_with(query, *rows);
}

}  // namespace brek::session_target
