#include "session_log/managers.h"

#include "session_log/current_manager.h"
#include "session_log/db.h"
#include "session_log/records.h"

namespace brek::session_log {

Result<std::optional<int64_t>> brek_project_id() {
    auto ro = BREK_TRY(shared_ro());
    return ro.query_int("SELECT id FROM projects WHERE machine_id = 'local' AND project_path LIKE ?1 ORDER BY id LIMIT 1",
                        "%" + std::string(kManagerHomeSuffix));
}

Result<std::optional<TmuxSessionRecord>> manager_of_project(int64_t project_id) {
    auto rows = BREK_TRY(sessions_for_project_id(project_id));
    return current_manager(std::move(rows), 0);
}

std::optional<int64_t> manager_project_of_row(const TmuxSessionRecord& row) {
    if (!row.project_id || row.status == "closed" || !row.is_manager()) return std::nullopt;
    auto current = manager_of_project(*row.project_id);
    if (current && *current && (*current)->id == row.id) return row.project_id;
    return std::nullopt;
}

Result<std::optional<int64_t>> manager_address_of_project(int64_t project_id) {
    auto ro = BREK_TRY(shared_ro());
    auto address = ro.query_int("SELECT address FROM manager_address WHERE project_id = ?1", project_id);
    return address ? *address : std::nullopt;
}

Result<std::optional<EffectiveManager>> effective_manager_of_project(int64_t project_id) {
    using Out = std::optional<EffectiveManager>;
    const auto top = BREK_TRY(brek_project_id());
    if (auto own = BREK_TRY(manager_of_project(project_id))) return Out(EffectiveManager{std::move(*own), project_id, false});
    if (!top || *top == project_id) return Out{};
    if (auto stand_in = BREK_TRY(manager_of_project(*top))) return Out(EffectiveManager{std::move(*stand_in), *top, true});
    return Out{};
}

}  // namespace brek::session_log
