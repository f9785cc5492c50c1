// The hints of a project for a message: candidates gathered from the project's
// memory, the top-level Manager's system memory, research and house rules,
// then gated, anchored and cut.

#include "ambient_recall/ambient_recall.h"

#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "house_rules/house_rules.h"
#include "memory_layers/access.h"
#include "memory_layers/memory_layers.h"
#include "project_memory/project_memory.h"
#include "recall_text/recall_text.h"
#include "research/research.h"
#include "role_docs/role_docs.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "vector_bytes/vector_bytes.h"

#include <algorithm>
#include <chrono>

namespace brek::ambient_recall {

namespace {

constexpr const char* kLog = "brek_core::ambient_recall";
constexpr size_t kRecentTurns = 8;
constexpr size_t kRecentDim = 256;

Hook<float()> s_floor;

double now_unix() {
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return t < 0 ? 0 : t;
}

std::vector<Cand> memory_pool(const std::vector<project_memory::Candidate>& items, const Vec& message,
                              const std::string& project, double now) {
    std::vector<Cand> out;
    for (const auto& m : items)
        if (auto c = make_cand(message, m.embedding, Store::Memory, m.id, m.title, project, m.category, m.updated_at, now))
            out.push_back(std::move(*c));
    return out;
}

// Reads stored embeddings: 256 little-endian floats each, anything else skipped.
std::vector<Vec> read_vectors(sql::Statement& stmt) {
    std::vector<Vec> out;
    while (true) {
        auto more = stmt.step();
        if (!more || !*more) break;
        const std::vector<uint8_t> blob = stmt.blob(0);
        if (blob.empty()) continue;
        Vec v = vector_bytes::to_floats(std::span<const uint8_t>(blob));
        if (v.size() == kRecentDim) out.push_back(std::move(v));
    }
    return out;
}

std::vector<Vec> recent_context(const std::string& session, const std::string& machine) {
    auto ro = session_log::shared_ro();
    if (!ro) return {};
    std::vector<Vec> out;
    if (auto cs = central_stream::session_with_turns(*ro, session, machine)) {
        if (auto stmt = ro->prepare("SELECT e.embedding FROM cs_turn_embeddings e\n"
                                    "         JOIN cs_turns t ON t.id = e.turn_id\n"
                                    "         WHERE t.session_id = ?1 AND e.model = 'tembra_fp16_256'\n"
                                    "         ORDER BY t.seq DESC LIMIT ?2");
            stmt && stmt->bind(1, *cs) && stmt->bind(2, int64_t(kRecentTurns)))
            out = read_vectors(*stmt);
    }
    if (!out.empty()) return out;
    if (auto stmt = ro->prepare("SELECT embedding FROM session_snapshots\n"
                                "         WHERE tmux_session_name = ?1 AND machine_id = ?2 AND embedding IS NOT NULL\n"
                                "         ORDER BY captured_at DESC LIMIT ?3");
        stmt && stmt->bind(1, session) && stmt->bind(2, machine) && stmt->bind(3, int64_t(kRecentTurns)))
        out = read_vectors(*stmt);
    return out;
}

// The reader class of the session that receives the hints: its Manager
// reads as the top Manager in the user's own project; a brief's new session
// (no name yet) reads as an engineer.
memory_layers::Reader reader_of(int64_t project_id, const std::string& machine,
                                const std::optional<std::string>& session, std::optional<int64_t> user_project) {
    using memory_layers::Reader;
    if (session)
        if (auto row = session_log::find_session_by_name_and_machine(*session, machine);
            row && *row && (*row)->is_manager())
            return user_project && *user_project == project_id ? Reader::TopManager : Reader::ProjectManager;
    return Reader::Engineer;
}

}  // namespace

Hook<float()>& floor_hook() { return s_floor; }

std::vector<Hint> readable_only(sql::Connection& conn, const std::string& table, std::vector<Hint> hints,
                                memory_layers::Reader reader, int64_t reader_project,
                                std::optional<int64_t> user_project, double now) {
    using memory_layers::Access;
    // A table that never had layers holds no personal or secret rows to keep back.
    const auto columns = session_log::table_column_names(conn, table);
    if (std::find(columns.begin(), columns.end(), "sensitivity") == columns.end()) return hints;
    std::erase_if(hints, [&](const Hint& h) {
        if (h.store != Store::Memory) return false;
        auto row = memory_layers::load_row(conn, table, h.id);
        if (!row || !*row || !(*row)->live(now)) return true;
        const auto& r = **row;
        const memory_layers::RowView view{r.layer, r.kind, r.sensitivity, r.project_id, r.slot_key};
        const Access a = memory_layers::tool_access(reader, reader_project, view, user_project.value_or(-1));
        return a != Access::Open && a != Access::AvailabilityOnly;
    });
    return hints;
}

float min_floor() {
    if (auto f = s_floor.get()) return (*f)();
    return recall_hints::min_floor();
}

std::vector<Hint> project_hints_with(int64_t project_id, std::string_view text, const std::vector<Vec>& recent,
                                     size_t limit, const HeadSettings& head, const std::string& machine,
                                     const std::optional<std::string>& session) {
    auto message = embed::embed_text(std::string(text));
    if (!message) return {};
    const std::string project = central_stream::cs_project_name(project_id).value_or("");
    auto ro = session_log::shared_ro();
    if (!ro) return {};
    const double now = now_unix();

    // 1-2. Memory, and the system memory the top-level Manager keeps for every project.
    std::vector<Cand> memory = memory_pool(project_memory::candidates(*ro, project_id), *message, project, now);
    if (auto folder = role_docs::manager_path())
        if (auto top = central_stream::active_project_id_for_ref(folder->string()); top && *top != project_id) {
            auto more = memory_pool(project_memory::system_candidates(*ro, *top, now), *message,
                                    central_stream::cs_project_name(*top).value_or(""), now);
            for (auto& c : more) memory.push_back(std::move(c));
        }
    // 3-5. One floor for the request; memory items whose anchors match the message.
    const float floor = min_floor();
    const auto memory_anchors = project_memory::anchors(*ro);
    AnchorPick memory_pick = anchor_select(*message, memory, memory_anchors, floor);
    if (memory_pick.found)
        log::info(kLog, "ambient_recall anchors: best memory #{} cos {:.3f} floor {:.2f} ({} row(s) with anchors) -> {}",
                  memory_pick.best_id, memory_pick.best_sim, floor, memory_anchors.size(),
                  memory_pick.best_sim >= floor ? "hint" : "no hint");
    // 6. Research of every project.
    std::vector<Cand> research;
    for (const auto& r : research::hint_candidates(*ro))
        if (auto c = make_cand(*message, r.embedding, Store::Research, r.id, r.query, "", std::nullopt, r.created_at, now))
            research.push_back(std::move(*c));
    // 7-8. House rules, which may also win through their example sentences.
    std::vector<Cand> rules;
    AnchorMap rule_anchors;
    for (const auto& doc : house_rules::rule_docs(house_rules::RuleCtx::for_new_session(project, machine, session))) {
        auto v = house_rules::rule_vector(doc.rule_text);
        if (!v) continue;
        auto c = make_cand(*message, std::move(*v), Store::Rule, doc.row_id, doc.rule_text, "", doc.scope_text,
                           doc.changed_at, now);
        if (!c) continue;
        rules.push_back(std::move(*c));
        if (auto examples = house_rules::example_vectors(doc.examples); !examples.empty())
            rule_anchors[doc.row_id] = std::move(examples);
    }
    std::vector<Hint> rule_hints;
    if (!rules.empty()) {
        AnchorPick rule_pick = anchor_select(*message, rules, rule_anchors, floor);
        if (rule_pick.found)
            log::info(kLog, "ambient_recall rules: best example rule #{} cos {:.3f} floor {:.2f} -> {}", rule_pick.best_id,
                      rule_pick.best_sim, floor, rule_pick.best_sim >= floor ? "hint" : "no hint");
        std::vector<Hint> gated;
        for (auto& c : gate(std::move(rules), recent, limit, floor, floor)) gated.push_back(std::move(c.hint));
        rule_hints = merge_anchor_hints(std::move(gated), std::move(rule_pick.hints), limit);
    }
    // 9-11.
    std::vector<Hint> anchor_hints = std::move(memory_pick.hints);
    for (auto& h : rule_hints) anchor_hints.push_back(std::move(h));
    std::vector<Cand> pooled;
    if (head.head) {
        for (auto& c : research) memory.push_back(std::move(c));
        pooled = head_gate(std::move(memory), *message, text::to_utf32(text).size(), head);
    } else {
        pooled = gate(std::move(memory), recent, limit, floor, floor);
        for (auto& c : gate(std::move(research), recent, limit, floor, floor)) pooled.push_back(std::move(c));
    }
    auto hints = merge_anchor_hints(decide(std::move(pooled), limit), std::move(anchor_hints), limit);
    const auto user_project = project_memory::user_project_id();
    return readable_only(*ro, project_memory::active_table(), std::move(hints),
                         reader_of(project_id, machine, session, user_project), project_id, user_project, now);
}

std::vector<Hint> project_hints(int64_t project_id, std::string_view text, const std::vector<Vec>& recent,
                                size_t limit) {
    return project_hints_with(project_id, text, recent, limit, HeadSettings{}, "local", std::nullopt);
}

std::vector<Hint> inbound_hints(const std::string& session, const std::string& machine, std::string_view text, int kind,
                                size_t limit) {
    const std::string trimmed(text::trim_unicode(text));
    if (recall_text::is_trivial(trimmed)) return {};
    std::optional<int64_t> project;
    if (central_stream::enabled()) {
        project = central_stream::cs_session_project_id(session, machine);
    } else if (auto row = session_log::find_session_by_name_and_machine(session, machine); row && *row) {
        project = (*row)->project_id;
    }
    if (!project) {
        log::info(kLog, "ambient_recall: no project for {}@{}; no hints", session, machine);
        return {};
    }
    HeadSettings head;
    if (auto active = recall_head::active(); active && active->head) head = {active->head, active->threshold, kind};
    return project_hints_with(*project, trimmed, recent_context(session, machine), limit, head, machine, session);
}

}  // namespace brek::ambient_recall
