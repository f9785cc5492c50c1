#include "machine/machine.h"

#include "session_log/projects.h"
#include "session_log/records.h"

namespace brek::machine {

std::optional<MachineRef> MachineRef::for_session(int64_t session_id) {
    auto row = session_log::load_session(session_id);
    if (!row || !*row) return std::nullopt;
    return MachineRef(MachineId::from_name((*row)->machine_id));
}

std::optional<std::string> MachineRef::home() const { return home_dir(m_id.str()); }

std::string MachineRef::normalize_path(std::string_view path) const {
    return session_log::normalize_project_path(m_id.str(), path);
}

}  // namespace brek::machine
