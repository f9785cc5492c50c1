#include "session_log/delegation.h"

#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_log/roles.h"

#include <fmt/format.h>

namespace brek::session_log {

std::string ReplyTo::arg() const {
    if (auto* p = std::get_if<Project>(&target)) return fmt::format("to_project_id={}", p->id);
    return fmt::format("to_session_id={}", std::get<Session>(target).id);
}

std::string ReplyTo::label() const {
    if (auto* p = std::get_if<Project>(&target)) return manager_label(p->id);
    return fmt::format("session {}", std::get<Session>(target).id);
}

Result<void> set_delegated_by(int64_t id, std::optional<int64_t> delegator) {
    if (delegator && *delegator == id) delegator.reset();
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE tmux_sessions SET delegated_by = ?1 WHERE id = ?2", delegator, id));
    return {};
}

Result<std::optional<TmuxSessionRecord>> live_delegator(int64_t id) {
    using Out = std::optional<TmuxSessionRecord>;
    std::optional<int64_t> delegator;
    int64_t resolved = id;
    {
        auto ro = BREK_TRY(shared_ro());
        if (id > 0) resolved = BREK_TRY(canonical_session_id_in(ro, id));
        delegator = BREK_TRY(ro.query_int("SELECT delegated_by FROM tmux_sessions WHERE id = ?1", resolved));
    }
    if (!delegator || *delegator == resolved) return Out{};
    if (auto manager = BREK_TRY(manager_for_address(*delegator))) return manager;
    auto row = BREK_TRY(load_session(*delegator));
    if (row && row->status == "closed") return Out{};
    return row;
}

std::optional<int64_t> manager_address_of_row(const TmuxSessionRecord& row) {
    if (!row.project_id || row.status == "closed" || !row.is_manager()) return std::nullopt;
    auto rows = sessions_for_project_id(*row.project_id);
    if (!rows) return std::nullopt;
    auto current = current_manager(std::move(*rows), 0);
    if (!current || current->id != row.id) return std::nullopt;
    auto address = manager_address_of_project(*row.project_id);
    return address ? *address : std::nullopt;
}

ReplyTo reply_to(int64_t id) {
    if (auto row = load_session(id); row && *row)
        if (auto project = manager_project_of_row(**row)) return ReplyTo{ReplyTo::Project{*project}};
    return ReplyTo{ReplyTo::Session{id}};
}

int64_t reply_id(int64_t id) {
    if (auto row = load_session(id); row && *row)
        if (auto address = manager_address_of_row(**row)) return *address;
    return id;
}

}  // namespace brek::session_log
