#include "memory_layers/keyed.h"

#include "base/text.h"
#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>

namespace brek::memory_layers {
namespace {

sql::Blob blob_of(const std::vector<uint8_t>& bytes) { return sql::Blob{std::span(bytes.data(), bytes.size())}; }

// Runs of white space become one blank; then the first `limit` characters.
std::string clip(std::string_view s, size_t limit) {
    std::string joined;
    for (auto word : text::words(s)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    size_t at = 0;
    for (size_t n = 0; at < joined.size() && n < limit; ++n) {
        char32_t ch;
        const size_t len = text::decode_utf8(reinterpret_cast<const unsigned char*>(joined.data() + at),
                                             joined.size() - at, ch);
        at += len ? len : 1;
    }
    return joined.substr(0, at);
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float sum = 0;
    for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

std::vector<const LinkCandidate*> by_valid_from(const std::vector<LinkCandidate>& rows) {
    std::vector<const LinkCandidate*> order;
    for (const auto& r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(),
                     [](const LinkCandidate* a, const LinkCandidate* b) { return a->valid_from < b->valid_from; });
    return order;
}

}  // namespace

Result<std::optional<SlotHolder>> live_slot_holder(sql::Connection& conn, const std::string& table, int64_t project_id,
                                                   std::string_view layer, std::string_view slot_key, double now) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT id, status FROM {} WHERE project_id = ?1 AND layer = ?2 AND slot_key = ?3 AND superseded_by IS NULL "
        "AND (valid_until IS NULL OR valid_until > ?4) ORDER BY COALESCE(valid_from, created_at) DESC, id DESC LIMIT 1",
        table)));
    BREK_TRY_VOID(stmt.bind_all(project_id, layer, slot_key, now));
    if (!BREK_TRY(stmt.step())) return std::optional<SlotHolder>{};
    return std::optional<SlotHolder>(SlotHolder{stmt.int64(0), stmt.text(1)});
}

Result<WriteOutcome> write_keyed(sql::Connection& conn, const std::string& table, const KeyedFact& fact, double now) {
    BREK_TRY_VOID(check_table(table));
    std::string kind;
    if (fact.kind) kind = *fact.kind;
    else if (auto slot_kind = fact.slot_key ? kind_for_slot(*fact.slot_key) : std::nullopt) kind = *slot_kind;
    else kind = kind_for(fact.category, fact.title);
    const std::string sensitivity = fact.sensitivity ? *fact.sensitivity : sensitivity_for_kind(kind);
    if (sensitivity == "secret" || kind == "secret") return WriteOutcome(RefusedSecret{});
    const double valid_from = fact.valid_from.value_or(now);
    const auto valid_until = fact.valid_until ? fact.valid_until
                                              : default_valid_until(kind, fact.title + "\n" + fact.body, valid_from);

    auto tx = BREK_TRY(sql::Transaction::immediate(conn));  // rolls back unless committed
    std::optional<SlotHolder> holder;
    if (fact.slot_key) {
        holder = BREK_TRY(live_slot_holder(conn, table, fact.project_id, fact.layer, *fact.slot_key, now));
        if (holder && fact.status == "candidate" && holder->status == "confirmed")
            return WriteOutcome(Conflict{holder->id});
        if (holder)
            BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET title = title || ' (until ' || date(?1, 'unixepoch') "
                                                   "|| ', #' || id || ')' WHERE id = ?2 AND project_id = ?3 AND "
                                                   "category = ?4 AND title = ?5",
                                                   table),
                                       now, holder->id, fact.project_id, fact.category, fact.title));
    }
    auto insert = BREK_TRY(conn.prepare(fmt::format(
        "INSERT INTO {} (project_id, category, title, body, embedding, created_at, updated_at, layer, slot_key, kind, "
        "valid_from, valid_until, status, sensitivity, source_ref, written_by, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) ON CONFLICT(project_id, category, title) DO UPDATE SET "
        "body = excluded.body, embedding = excluded.embedding, updated_at = excluded.updated_at, layer = "
        "excluded.layer, slot_key = excluded.slot_key, kind = excluded.kind, valid_from = excluded.valid_from, "
        "valid_until = excluded.valid_until, status = excluded.status, sensitivity = excluded.sensitivity, source_ref = "
        "excluded.source_ref, written_by = excluded.written_by, origin = excluded.origin",
        table)));
    BREK_TRY_VOID(insert.bind_all(fact.project_id, fact.category, fact.title, fact.body));
    if (fact.embedding) BREK_TRY_VOID(insert.bind(5, blob_of(*fact.embedding)));
    else BREK_TRY_VOID(insert.bind(5, sql::Null{}));
    BREK_TRY_VOID(insert.bind(6, now));
    BREK_TRY_VOID(insert.bind(7, fact.layer));
    BREK_TRY_VOID(insert.bind(8, fact.slot_key));
    BREK_TRY_VOID(insert.bind(9, kind));
    BREK_TRY_VOID(insert.bind(10, valid_from));
    BREK_TRY_VOID(insert.bind(11, valid_until));
    BREK_TRY_VOID(insert.bind(12, fact.status));
    BREK_TRY_VOID(insert.bind(13, sensitivity));
    BREK_TRY_VOID(insert.bind(14, fact.source_ref));
    BREK_TRY_VOID(insert.bind(15, fact.written_by));
    BREK_TRY_VOID(insert.bind(16, fact.origin));
    BREK_TRY_VOID(insert.run());
    const auto id = BREK_TRY(conn.query_int(
        fmt::format("SELECT id FROM {} WHERE project_id = ?1 AND category = ?2 AND title = ?3", table),
        fact.project_id, fact.category, fact.title));
    if (!id) return fail("memory_layers: the written row cannot be read back");
    const bool replaced = holder && holder->id != *id;
    if (replaced) {
        BREK_TRY_VOID(conn.execute(
            fmt::format("UPDATE {} SET superseded_by = ?1, valid_until = MIN(COALESCE(valid_until, ?2), ?2) WHERE id = ?3",
                        table),
            *id, now, holder->id));
        BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET supersedes = ?1 WHERE id = ?2", table), holder->id, *id));
    }
    BREK_TRY_VOID(tx.commit());
    if (replaced) return WriteOutcome(Replaced{*id, holder->id});
    return WriteOutcome(Inserted{*id});
}

bool propose_link(sql::Connection& conn, int64_t older_id, int64_t newer_id, std::string_view kind,
                  const std::optional<std::string>& part, std::optional<float> cosine, double now) {
    const std::optional<double> wide = cosine ? std::optional<double>(*cosine) : std::nullopt;
    auto changed = conn.execute(
        "INSERT OR IGNORE INTO memory_links (older_id, newer_id, kind, part, status, cosine, proposed_at) "
        "VALUES (?1, ?2, ?3, ?4, 'proposed', ?5, ?6)",
        older_id, newer_id, kind, part, wide, now);
    return changed && *changed > 0;
}

Result<bool> apply_link(sql::Connection& conn, const std::string& table, int64_t older_id, int64_t newer_id) {
    BREK_TRY_VOID(check_table(table));
    auto start = BREK_TRY(conn.prepare(fmt::format("SELECT COALESCE(valid_from, created_at) FROM {} WHERE id = ?1", table)));
    BREK_TRY_VOID(start.bind(1, newer_id));
    if (!BREK_TRY(start.step())) return false;
    const double began = start.real(0);
    const int changed = BREK_TRY(conn.execute(
        fmt::format("UPDATE {} SET superseded_by = ?1, valid_until = MIN(COALESCE(valid_until, ?2), ?2) "
                    "WHERE id = ?3 AND superseded_by IS NULL",
                    table),
        newer_id, began, older_id));
    if (changed == 0) return false;
    BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET supersedes = ?1 WHERE id = ?2 AND supersedes IS NULL", table),
                               older_id, newer_id));
    return true;
}

std::expected<LinkDecision, std::string> decide_link(sql::Connection& conn, const std::string& table, int64_t older_id,
                                                     int64_t newer_id, std::string_view kind,
                                                     const std::optional<std::string>& part, double now,
                                                     std::optional<int64_t> of_parts, bool accept,
                                                     std::optional<int64_t> decided_by) {
    using Out = std::expected<LinkDecision, std::string>;
    if (kind != "replaces" && kind != "answered_by" && kind != "replaces_part")
        return std::unexpected(fmt::format("unknown link kind '{}' (replaces|answered_by|replaces_part)", kind));
    if (older_id == newer_id) return std::unexpected(std::string("a row cannot be linked to itself"));
    std::optional<std::string> trimmed;
    if (part && !text::trim(*part).empty()) trimmed = text::trim(*part);
    if (kind == "replaces_part" && !trimmed)
        return std::unexpected(std::string(
            "replaces_part needs `part` (which part of the older fact is replaced, e.g. \"English\")"));
    auto recorded = conn.execute(
        "INSERT INTO memory_links (older_id, newer_id, kind, part, of_parts, status, proposed_at, decided_by, "
        "decided_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?7) ON CONFLICT(older_id, newer_id, kind, COALESCE(part, "
        "'')) DO UPDATE SET status = excluded.status, of_parts = excluded.of_parts, decided_by = excluded.decided_by, "
        "decided_at = excluded.decided_at",
        older_id, newer_id, kind, trimmed, of_parts, accept ? "accepted" : "rejected", now, decided_by);
    if (!recorded) return std::unexpected(recorded.error().message);
    if (!accept) return Out(Rejected{});
    if (kind == "answered_by") return Out(Answered{});
    if (kind == "replaces") {
        if (auto applied = apply_link(conn, table, older_id, newer_id); !applied)
            return std::unexpected(applied.error().message);
        return Out(Superseded{older_id, newer_id});
    }
    auto count = conn.prepare(
        "SELECT COUNT(DISTINCT part), (SELECT newer_id FROM memory_links WHERE older_id = ?1 AND kind = "
        "'replaces_part' AND status = 'accepted' ORDER BY decided_at DESC, id DESC LIMIT 1) FROM memory_links WHERE "
        "older_id = ?1 AND kind = 'replaces_part' AND status = 'accepted'");
    if (!count) return std::unexpected(count.error().message);
    if (auto b = count->bind(1, older_id); !b) return std::unexpected(b.error().message);
    auto row = count->step();
    if (!row) return std::unexpected(row.error().message);
    const int64_t parts = *row ? std::max<int64_t>(0, count->int64(0)) : 0;
    const auto latest = *row ? count->int64_opt(1) : std::nullopt;
    if (of_parts && latest && parts >= *of_parts) {
        if (auto applied = apply_link(conn, table, older_id, *latest); !applied)
            return std::unexpected(applied.error().message);
        return Out(Superseded{older_id, *latest});
    }
    return Out(Partial{of_parts, parts});
}

std::set<int64_t> partly_replaced_ids(sql::Connection& conn) {
    std::set<int64_t> ids;
    auto stmt =
        conn.prepare("SELECT DISTINCT older_id FROM memory_links WHERE kind = 'replaces_part' AND status = 'accepted'");
    if (!stmt) return ids;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        ids.insert(stmt->int64(0));
    }
    return ids;
}

std::vector<LinkProposal> propose_links(const std::vector<LinkCandidate>& rows) {
    const auto order = by_valid_from(rows);
    std::vector<LinkProposal> out;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& a = *order[i];
        for (size_t j = i + 1; j < order.size(); ++j) {
            const auto& b = *order[j];
            if (b.project_id != a.project_id || b.group_a != a.group_a || b.group_b != a.group_b) continue;
            if (a.status == "confirmed" && b.status == "candidate") continue;
            if (!a.embedding.empty() && !b.embedding.empty()) {
                const float cos = dot(a.embedding, b.embedding);
                if (cos > 0.88f) out.push_back({a.id, b.id, cos, a.status == "confirmed" || b.status == "confirmed"});
            }
            break;  // only the first later row of the group is compared
        }
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> propose_slot_replacements(const std::vector<SlotRow>& rows) {
    std::map<std::pair<int64_t, std::string>, std::vector<const SlotRow*>> groups;
    for (const auto& r : rows)
        if (r.slot_key && !r.slot_key->empty()) groups[{r.project_id, *r.slot_key}].push_back(&r);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto& [key, group] : groups) {
        if (group.size() < 2) continue;
        std::sort(group.begin(), group.end(), [](const SlotRow* a, const SlotRow* b) {
            return a->valid_from != b->valid_from ? a->valid_from < b->valid_from : a->id < b->id;
        });
        for (size_t i = 0; i + 1 < group.size(); ++i) out.emplace_back(group[i]->id, group.back()->id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<LinkProposal> propose_decision_replacements(const std::vector<LinkCandidate>& rows) {
    const auto order = by_valid_from(rows);
    std::vector<LinkProposal> out;
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& a = *order[i];
        const auto words_a = topic_words(a.title);
        for (size_t j = i + 1; j < order.size(); ++j) {
            const auto& b = *order[j];
            const double gap = b.valid_from - a.valid_from;
            if (b.project_id != a.project_id || gap <= 0 || gap > 3888000.0) continue;
            const auto words_b = topic_words(b.title);
            if (std::none_of(words_b.begin(), words_b.end(), [&](const std::string& w) { return words_a.count(w); }))
                continue;
            if (!says_choice(b.title + "\n" + b.body)) continue;
            const float cos = dot(a.embedding, b.embedding);
            if (cos < 0.8f) continue;
            out.push_back({a.id, b.id, cos, true});
            break;
        }
    }
    return out;
}

bool says_choice(std::string_view text) {
    static const std::regex kChoice(
        R"(\bpick(ed|s)?\b|\bchose|\bchosen\b|\bchoice\b|\bdefault\b|\binstead\b|\breplac|\bswitch|\bgo with\b|\bfinal\b|\bdecid|\bdrop(ped)?\b|\bnot .{1,20} anymore\b)",
        std::regex::ECMAScript | std::regex::icase);
    const std::string owned(text);
    return std::regex_search(owned, kChoice);
}

std::set<std::string> topic_words(std::string_view text) {
    static const std::set<std::string_view> kStop = {
        "with",  "from",   "that",   "this",   "user",   "users",  "brek",    "what",    "when",    "into",
        "only",  "after",  "before", "about",  "first",  "second", "pick",    "picked",  "chosen",  "choice",
        "decision", "default", "started", "idea", "plan", "next", "done",    "rule"};
    std::set<std::string> out;
    std::string token;
    auto flush = [&] {
        while (!token.empty() && token.back() >= '0' && token.back() <= '9') token.pop_back();
        if (token.size() >= 5 && token.back() == 's' && token[token.size() - 2] != 's') token.pop_back();
        if (token.size() >= 4 && !kStop.count(token)) out.insert(token);
        token.clear();
    };
    for (char c : text::ascii_lower(text)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) token += c;
        else flush();
    }
    flush();
    return out;
}

Result<WriteOutcome> note_goal_done(sql::Connection& conn, const std::string& table, int64_t project_id, int64_t n,
                                    std::string_view goal, std::string_view evidence, double now,
                                    std::optional<int64_t> written_by) {
    KeyedFact fact;
    fact.project_id = project_id;
    fact.category = "progress";
    fact.title = fmt::format("G-{} done: {}", n, clip(goal, 70));
    fact.body = fmt::format("G-{} done ({}): {}. Evidence: {}", n, civil_date(now), clip(goal, 200), clip(evidence, 400));
    fact.layer = "project";
    fact.status = "confirmed";
    fact.slot_key = fmt::format("goal:G-{}", n);
    fact.kind = "fact";
    fact.sensitivity = "normal";
    fact.source_ref = fmt::format("goal:{}", n);
    fact.origin = "agent_result";
    fact.written_by = written_by;
    fact.valid_from = now;
    return write_keyed(conn, table, fact, now);
}

}  // namespace brek::memory_layers
