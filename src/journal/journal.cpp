#include "journal/journal.h"

#include "base/text.h"
#include "journal_render/journal_render.h"
#include "manager_handover/manager_handover.h"
#include "project_merge/project_merge.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace brek::journal {
namespace {

struct BeatType {
    std::string_view name;
    std::vector<std::string_view> required;
    std::vector<std::string_view> optional;
};

const std::array<BeatType, 7>& beat_types() {
    static const std::array<BeatType, 7> kTypes = {{
        {"decision", {"chosen", "why"}, {"context", "options", "revisit_when"}},
        {"shipped", {"what", "verified"}, {"how_verified"}},
        {"incident", {"symptom", "status"}, {"cause", "fix"}},
        {"pivot", {"from", "to", "why"}, {"dropped"}},
        {"roadblock", {"blocker", "holder"}, {}},
        {"chapter", {}, {"beat_ids"}},
        {"goal", {}, {"done_when", "evidence", "owner", "accepted_by"}},
    }};
    return kTypes;
}

const BeatType* type_named(std::string_view name) {
    for (const auto& t : beat_types())
        if (t.name == name) return &t;
    return nullptr;
}

std::string joined(const std::vector<std::string_view>& names, std::string_view sep) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

Text trimmed_or_null(const Text& t) {
    if (!t) return std::nullopt;
    auto s = text::trim(*t);
    return s.empty() ? std::nullopt : Text(std::move(s));
}

constexpr std::string_view kEntryColumns =
    "id, project_id, author, headline, body, tag, links, created_at, fields, goal_ids, session_id, supersedes, commits";

}  // namespace

std::string field_text(const nlohmann::json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + field_text(value[i]);
        return out;
    }
    return value.dump();
}

std::optional<std::string> validate(const std::optional<std::string>& tag, const std::optional<nlohmann::json>& fields) {
    if (!tag) return std::nullopt;
    const auto type_name = text::ascii_lower(text::trim(*tag));
    const BeatType* type = type_named(type_name);
    if (!type) return std::nullopt;
    nlohmann::json object = nlohmann::json::object();
    if (fields && !fields->is_null()) {
        if (!fields->is_object()) return std::string("journal: `fields` must be an object");
        object = *fields;
    }
    std::vector<std::string_view> missing;
    for (auto name : type->required) {
        const auto it = object.find(std::string(name));
        if (it == object.end() || text::trim(field_text(*it)).empty()) missing.push_back(name);
    }
    if (!missing.empty())
        return fmt::format("journal: a '{}' beat needs fields {{{}}}; missing: {}. Optional: {}.", type_name,
                           joined(type->required, ", "), joined(missing, ", "),
                           type->optional.empty() ? std::string("none") : joined(type->optional, ", "));
    auto closed = [&](std::string_view field, std::vector<std::string_view> values) -> std::optional<std::string> {
        const auto value = text::ascii_lower(text::trim(field_text(object[std::string(field)])));
        if (std::find(values.begin(), values.end(), value) != values.end()) return std::nullopt;
        return fmt::format("journal: '{}' field `{}` must be one of {}", type_name, field, joined(values, "|"));
    };
    if (type_name == "shipped") return closed("verified", {"tests", "live", "none"});
    if (type_name == "incident") return closed("status", {"open", "fixed", "watching"});
    return std::nullopt;
}

Result<int64_t> append_into(sql::Connection& conn, int64_t project_id, const Text& author, const std::string& headline,
                            const Text& body, const Text& tag, const Text& links) {
    BREK_TRY_VOID(conn.execute(
        "INSERT INTO cs_journal (project_id, author, headline, body, tag, links) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        project_id, trimmed_or_null(author), text::trim(headline), trimmed_or_null(body), trimmed_or_null(tag),
        trimmed_or_null(links)));
    return conn.last_insert_rowid();
}

Result<int64_t> append_typed_into(sql::Connection& conn, int64_t project_id, const Text& author,
                                  const std::string& headline, const Text& body, const Text& tag, const Text& links,
                                  const Extra& extra) {
    if (auto refusal = validate(tag, extra.fields)) return fail(*refusal);
    if (extra.supersedes) {
        const auto owner = BREK_TRY(conn.query_int("SELECT project_id FROM cs_journal WHERE id = ?1", *extra.supersedes));
        if (!owner || *owner != project_id)
            return fail(fmt::format("journal: supersedes #{} is not a beat in this project", *extra.supersedes));
    }
    const int64_t id = BREK_TRY(append_into(conn, project_id, author, headline, body, tag, links));
    Text fields;
    if (extra.fields && extra.fields->is_object() && !extra.fields->empty()) fields = extra.fields->dump();
    Text goal_ids;
    for (auto g : extra.goal_ids) goal_ids = (goal_ids ? *goal_ids + "," : std::string()) + std::to_string(g);
    BREK_TRY_VOID(conn.execute(
        "UPDATE cs_journal SET fields = ?1, goal_ids = ?2, session_id = ?3, supersedes = ?4, commits = ?5 WHERE id = ?6",
        fields, goal_ids, extra.session_id, extra.supersedes, trimmed_or_null(extra.commits), id));
    (void)record_tags::tag_beat(conn, id, extra.goal_ids);  // tags help search; the beat stands without them
    return id;
}

Result<int64_t> append_typed(int64_t project_id, const Text& author, const std::string& headline, const Text& body,
                             const Text& tag, const Text& links, const Extra& extra) {
    if (text::trim(headline).empty()) return fail("journal: headline is required");
    auto rw = BREK_TRY(session_log::shared_rw());
    return append_typed_into(rw.conn(), project_id, author, headline, body, tag, links, extra);
}

Result<int64_t> append(int64_t project_id, const Text& author, const std::string& headline, const Text& body,
                       const Text& tag, const Text& links) {
    return append_typed(project_id, author, headline, body, tag, links, Extra{});
}

Result<std::optional<int64_t>> superseded_by_into(sql::Connection& conn, int64_t id) {
    return conn.query_int("SELECT id FROM cs_journal WHERE supersedes = ?1 ORDER BY id DESC LIMIT 1", id);
}

JournalEntry map_entry_at(const sql::Statement& row, int first) {
    JournalEntry e;
    e.id = row.int64(first);
    e.project_id = row.int64(first + 1);
    e.author = row.text_opt(first + 2);
    e.headline = row.text(first + 3);
    e.body = row.text_opt(first + 4);
    e.tag = row.text_opt(first + 5);
    e.links = row.text_opt(first + 6);
    e.created_at = row.real(first + 7);
    e.fields = row.text_opt(first + 8);
    e.goal_ids = row.text_opt(first + 9);
    e.session_id = row.int64_opt(first + 10);
    e.supersedes = row.int64_opt(first + 11);
    e.commits = row.text_opt(first + 12);
    return e;
}

JournalEntry map_entry(const sql::Statement& row) { return map_entry_at(row, 0); }

Result<std::optional<JournalEntry>> get_into(sql::Connection& conn, int64_t id) {
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT {} FROM cs_journal WHERE id = ?1", kEntryColumns)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<JournalEntry>{};
    return std::optional<JournalEntry>(map_entry(stmt));
}

Result<std::optional<JournalEntry>> get(int64_t id) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return get_into(conn, id);
}

std::vector<int64_t> siblings_into(sql::Connection& conn, int64_t project_id) {
    std::vector<int64_t> ids{project_id};
    if (!conn.table_exists("cs_project_repos")) return ids;
    auto stmt = conn.prepare(
        "SELECT DISTINCT b.project_id FROM cs_project_repos a JOIN cs_project_repos b ON b.repo_root = a.repo_root "
        "WHERE a.project_id = ?1 AND b.project_id <> ?1 ORDER BY b.project_id ASC");
    if (!stmt || !stmt->bind(1, project_id)) return ids;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        ids.push_back(stmt->int64(0));
    }
    return ids;
}

std::string in_list(const std::vector<int64_t>& ids) {
    std::string out = "(";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + ")";
}

Result<std::vector<JournalEntry>> list_into(sql::Connection& conn, int64_t project_id, size_t limit) {
    std::string sql = fmt::format("SELECT {} FROM cs_journal WHERE project_id IN {} ORDER BY created_at DESC, id DESC",
                                  kEntryColumns, in_list(siblings_into(conn, project_id)));
    if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
    auto stmt = BREK_TRY(conn.prepare(sql));
    std::vector<JournalEntry> out;
    while (BREK_TRY(stmt.step())) out.push_back(map_entry(stmt));
    return out;
}

Result<std::vector<JournalEntry>> list(int64_t project_id, size_t limit) {
    auto conn = BREK_TRY(session_log::shared_ro());
    return list_into(conn, project_id, limit);
}

Result<std::vector<JournalBeat>> list_all_into(sql::Connection& conn) {
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT j.id, j.project_id, j.author, j.headline, j.body, j.tag, j.links, j.created_at, j.fields, j.goal_ids, "
        "j.session_id, j.supersedes, j.commits, p.name, p.path, "
        "(SELECT MAX(s.id) FROM cs_journal s WHERE s.supersedes = j.id) "
        "FROM cs_journal j JOIN cs_projects p ON p.id = j.project_id ORDER BY j.created_at DESC, j.id DESC"));
    std::vector<JournalBeat> out;
    while (BREK_TRY(stmt.step())) {
        const auto e = map_entry(stmt);
        JournalBeat b;
        b.id = e.id;
        b.project_id = e.project_id;
        b.path = stmt.text(14);
        b.project = journal_render::display_name(stmt.text_opt(13), b.path);
        b.author = e.author.value_or("unknown");
        b.headline = e.headline;
        b.tag = e.tag.value_or("note");
        b.links = e.links.value_or("");
        b.created_at = e.created_at;
        b.fields = e.fields.value_or("");
        b.goal_ids = e.goal_ids.value_or("");
        b.supersedes = e.supersedes;
        b.superseded_by = stmt.int64_opt(15);
        b.commits = e.commits.value_or("");
        b.body = display_body(b.tag, e.fields, e.goal_ids, e.supersedes, b.superseded_by, e.commits, e.body);
        out.push_back(std::move(b));
    }
    return out;
}

Result<std::vector<JournalBeat>> list_all() {
    auto conn = BREK_TRY(session_log::shared_ro());
    return list_all_into(conn);
}

std::string fields_markdown(std::string_view tag, const Text& fields) {
    if (!fields) return "";
    const auto object = nlohmann::json::parse(*fields, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return "";
    std::vector<std::string> keys;
    if (const BeatType* type = type_named(tag)) {
        for (auto k : type->required) keys.emplace_back(k);
        for (auto k : type->optional) keys.emplace_back(k);
    }
    std::vector<std::string> rest;
    for (const auto& [key, value] : object.items())
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) rest.push_back(key);
    std::sort(rest.begin(), rest.end());
    keys.insert(keys.end(), rest.begin(), rest.end());
    std::string out;
    for (const auto& key : keys) {
        const auto it = object.find(key);
        if (it == object.end()) continue;
        const auto value = text::trim(field_text(*it));
        if (value.empty()) continue;
        std::string label = key;
        std::replace(label.begin(), label.end(), '_', ' ');
        out += fmt::format("- **{}:** {}\n", label, value);
    }
    return out;
}

std::string display_body(const std::string& tag, const Text& fields, const Text& goal_ids,
                         std::optional<int64_t> supersedes, std::optional<int64_t> superseded_by, const Text& commits,
                         const Text& body) {
    std::string prefix;
    if (superseded_by) prefix += fmt::format("_Superseded by #{}._\n\n", *superseded_by);
    prefix += fields_markdown(tag, fields);
    if (goal_ids && !goal_ids->empty()) {
        std::string goals;
        size_t start = 0;
        while (start <= goal_ids->size()) {
            const auto comma = goal_ids->find(',', start);
            const auto end = comma == std::string::npos ? goal_ids->size() : comma;
            goals += (goals.empty() ? "G-" : ", G-") + text::trim(goal_ids->substr(start, end - start));
            start = end + 1;
        }
        prefix += "- **goals:** " + goals + "\n";
    }
    if (commits && !text::trim(*commits).empty()) prefix += "- **commits:** " + text::trim(*commits) + "\n";
    if (supersedes) prefix += fmt::format("- **replaces:** #{}\n", *supersedes);
    if (prefix.empty()) return body.value_or("");
    if (body && !text::trim(*body).empty()) return prefix + "\n" + *body;
    while (!prefix.empty() && std::isspace(static_cast<unsigned char>(prefix.back()))) prefix.pop_back();
    return prefix;
}

std::optional<int64_t> project_id_for_path(std::string_view path) {
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    std::string p(path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    auto id = conn->query_int("SELECT id FROM cs_projects WHERE path = ?1 OR path = ?1 || '/' ORDER BY id LIMIT 1", p);
    if (id && *id) return *id;
    return project_merge::merged_cs_project(*conn, p);
}

nlohmann::ordered_json to_json(const JournalEntry& e) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    return nlohmann::ordered_json{{"id", e.id},
                                  {"project_id", e.project_id},
                                  {"author", opt(e.author)},
                                  {"headline", e.headline},
                                  {"body", opt(e.body)},
                                  {"tag", opt(e.tag)},
                                  {"links", opt(e.links)},
                                  {"created_at", e.created_at},
                                  {"fields", opt(e.fields)},
                                  {"goal_ids", opt(e.goal_ids)},
                                  {"session_id", opt(e.session_id)},
                                  {"supersedes", opt(e.supersedes)},
                                  {"commits", opt(e.commits)}};
}

nlohmann::ordered_json to_json(const JournalBeat& b) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    return nlohmann::ordered_json{{"id", b.id},           {"project_id", b.project_id},
                                  {"project", b.project}, {"path", b.path},
                                  {"author", b.author},   {"headline", b.headline},
                                  {"body", b.body},       {"tag", b.tag},
                                  {"links", b.links},     {"created_at", b.created_at},
                                  {"fields", b.fields},   {"goal_ids", b.goal_ids},
                                  {"supersedes", opt(b.supersedes)}, {"superseded_by", opt(b.superseded_by)},
                                  {"commits", b.commits}};
}

void install_handover_beats() {
    manager_handover::set_beat_writer([](sql::Connection& conn, int64_t project_id, const std::optional<std::string>& author,
                                         const std::string& headline, const std::string& body, const std::string& tag,
                                         std::optional<int64_t> session_id) {
        Extra extra;
        extra.session_id = session_id;
        return append_typed_into(conn, project_id, author, headline, body, tag, std::nullopt, extra);
    });
}

namespace {

// The Manager handover writes its beat through the journal wherever the journal is linked.
[[maybe_unused]] const bool s_handover_beats = [] {
    install_handover_beats();
    return true;
}();

}  // namespace

}  // namespace brek::journal
