#include "memory_layers/access.h"

#include "memory_layers/memory_layers.h"

namespace brek::memory_layers {
namespace {

bool guarded(const std::string& s) { return s == "legal" || s == "health" || s == "finance"; }

}  // namespace

bool is_work_slice(const RowView& row) {
    if (row.sensitivity != "normal") return false;
    if (row.kind == "pref" || row.kind == "rule") return true;
    if (!row.slot_key) return false;
    for (const char* prefix : {"pref:", "work:", "spend:", "report:"})
        if (row.slot_key->starts_with(prefix)) return true;
    return false;
}

Access access(Reader reader, int64_t reader_project_id, const RowView& row, int64_t user_project_id) {
    if (row.sensitivity == "secret" || row.kind == "secret") return Access::NotReadable;
    const bool in_user_project = user_project_id >= 0 && row.project_id == user_project_id;
    if (reader == Reader::TopManager || (row.project_id == reader_project_id && !in_user_project))
        return guarded(row.sensitivity) ? Access::Sensitive : Access::Open;
    if (in_user_project && row.layer == "user") {
        if (guarded(row.sensitivity)) return Access::NotReadable;
        if (reader == Reader::Engineer) return is_work_slice(row) ? Access::Open : Access::NotReadable;
        if (row.sensitivity == "normal") return Access::Open;
        if (row.sensitivity == "personal" && is_availability_kind(row.kind)) return Access::AvailabilityOnly;
        return Access::NotReadable;
    }
    if (guarded(row.sensitivity) || row.sensitivity == "personal") return Access::NotReadable;
    if (row.layer == "project" && (row.kind == "summary" || (row.slot_key && row.slot_key->starts_with("summary:"))))
        return Access::Open;
    if (in_user_project && row.layer == "decision") return Access::Open;
    if (!in_user_project) return Access::NotReadable;
    if (row.sensitivity == "normal") return is_system_slot(row.slot_key) ? Access::Open : Access::NotReadable;
    return Access::NotReadable;
}

Access tool_access(Reader reader, int64_t reader_project_id, const RowView& row, int64_t user_project_id) {
    const Access a = access(reader, reader_project_id, row, user_project_id);
    const bool in_user_project = user_project_id >= 0 && row.project_id == user_project_id;
    if (a == Access::NotReadable && !in_user_project && row.sensitivity == "normal") return Access::Open;
    return a;
}

}  // namespace brek::memory_layers
