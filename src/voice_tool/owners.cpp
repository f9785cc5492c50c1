// Voice owners: who the caller is to the bridge, and the fleet-wide name of
// a session of this registry.

#include "voice_tool/voice_tool.h"

#include "base/text.h"
#include "session_log/db.h"
#include "session_log/record.h"
#include "session_log/records.h"

#include <fmt/format.h>

namespace brek::voice_tool {
namespace {

Hook<Services> s_services;

std::optional<int64_t> id_of_owner(std::string_view owner) {
    if (!owner.starts_with("id:")) return std::nullopt;
    std::string_view digits = owner.substr(3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 18)
        return std::nullopt;
    return std::stoll(std::string(digits));
}

// Without the mesh: "id:<n>" names an open session of this registry.
Result<int64_t> resolve_here(const std::string& owner) {
    const std::string trimmed = text::trim(owner);
    const auto id = id_of_owner(trimmed);
    if (!id || *id < 1) return fail(fmt::format("voice session '{}' not found", trimmed));
    const int64_t canonical = session_log::canonical_session_id(*id).value_or(*id);
    auto row = BREK_TRY(session_log::load_session(canonical));
    if (!row || row->status == "closed") return fail("voice session is closed or unknown");
    return row->id;
}

}  // namespace

Hook<Services>& services_hook() { return s_services; }

Result<int64_t> resolve_voice_owner(const std::string& owner) {
    auto installed = s_services.get();
    return installed && installed->resolve_voice_owner ? installed->resolve_voice_owner(owner) : resolve_here(owner);
}

Result<std::string> voice_owner_for_call(const VoiceCaller& caller) {
    if (caller.owner_ref && !caller.owner_ref->empty()) return fleet_link().owner_for_ref(*caller.owner_ref);
    if (caller.session_id) {
        auto id = resolve_voice_owner("id:" + std::to_string(*caller.session_id));
        if (!id) return std::unexpected(id.error());
        return "id:" + std::to_string(*id);
    }
    return fail("voice requires the caller's session identity");
}

std::optional<std::string> voice_origin_for_call(const VoiceCaller& caller, const nlohmann::json& arguments) {
    if (!caller.owner_ref) return std::nullopt;
    const std::string ref = text::trim(*caller.owner_ref);
    const size_t slash = ref.find('/');
    if (ref.empty() || slash == std::string::npos || slash == 0) return std::nullopt;
    auto it = arguments.is_object() ? arguments.find("origin_owner") : arguments.end();
    if (!arguments.is_object() || it == arguments.end() || !it->is_string()) return std::nullopt;
    const std::string origin = text::trim(it->get<std::string>());
    if (!origin.starts_with("id:")) return std::nullopt;
    std::string_view n = std::string_view(origin).substr(3);
    std::string_view digits = n;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return ref.substr(0, slash) + "/id:" + std::string(n);
}

std::optional<std::string> owner_to_ref(std::string_view owner) {
    const auto id = id_of_owner(owner);
    if (!id) return std::nullopt;
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    auto stmt = conn->prepare(
        "SELECT machine_id, tmux_native_id, CAST(tmux_created_at AS INTEGER), tmux_created_at IS NULL "
        "FROM tmux_sessions WHERE id = ?1");
    if (!stmt || !stmt->bind_all(*id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    std::string machine = stmt->text(0);
    const std::string native = stmt->text(1);
    if (native.empty() || stmt->int64(3) != 0) return std::nullopt;
    if (session_log::is_local_machine(machine)) {
        auto self = fleet_link().self_name();
        if (!self || self->empty()) return std::nullopt;
        machine = *self;
    }
    return fmt::format("{}/{}@{}", machine, native, stmt->int64(2));
}

}  // namespace brek::voice_tool
