#include "brek_helpers.h"

#include "base/json.h"
#include "base/log.h"
#include "ffi/conventions.h"
#include "ffi/helpers_services.h"
#include "helpers/helpers.h"
#include "mcp_handler/mcp_handler.h"
#include "project_memory/project_memory.h"
#include "rest_pass/rest_pass.h"
#include "role_split/role_split.h"
#include "specialists/specialists.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace brek;

namespace brek::ffi {

void install_helper_services() {
    specialists::STORE.set([](int64_t project, const std::string& category, const std::string& title,
                              const std::string& body) -> Result<void> {
        auto stored = project_memory::store(project, category, title, body);
        if (!stored) return std::unexpected(stored.error());
        return {};
    });
    // The caller's row is the one the dispatcher proved, so naming another
    // session in the arguments cannot lift a helper's limits.
    mcp_handler::CALL_HOOKS.update([](mcp_handler::CallHooks& h) {
        h.seed_specialist = [](const session_log::TmuxSessionRecord& row) { specialists::seed_for_session(row); };
        h.helper_gate = [](std::optional<std::string_view> folder, std::string_view tool,
                           const nlohmann::json& arguments) { return helpers::gate_call(folder, tool, arguments); };
    });
}

}  // namespace brek::ffi

extern "C" BREK_EXPORT char* brek_helpers_json(void) {
    return ffi::guard([]() -> char* { return ffi::cstring_or_null(helpers::helpers_json(helpers::manifests())); });
}

extern "C" BREK_EXPORT void brek_set_helper_ensure_fn(brek_helper_ensure_fn fn) {
    ffi::guard([fn] { helpers::set_ensure_fn(fn); });
}

extern "C" BREK_EXPORT void brek_set_helpers_changed_fn(brek_helpers_changed_fn fn) {
    ffi::guard([fn] { helpers::set_changed_fn(fn); });
}

extern "C" BREK_EXPORT char* brek_helper_briefing(const char* helper_id, const char* build) {
    return ffi::guard([&]() -> char* {
        auto id = ffi::arg_text(helper_id);
        if (!id) return nullptr;
        const std::string b = ffi::arg_text(build).value_or("");
        auto blocks = helpers::manager_role_blocks(role_split::bundle_defaults_dir());
        return ffi::cstring_or_null(helpers::briefing(*id, b, blocks));
    });
}

extern "C" BREK_EXPORT char* brek_helpers_brek_block(const char* ids_json) {
    return ffi::guard([&]() -> char* {
        std::vector<std::string> ids;
        if (auto text = ffi::arg_text(ids_json))
            if (auto parsed = json::parse(*text); parsed && parsed->is_array()) {
                bool all_text = std::all_of(parsed->begin(), parsed->end(), [](const auto& v) { return v.is_string(); });
                if (all_text)
                    for (const auto& v : *parsed) ids.push_back(v.template get<std::string>());
            }
        std::vector<helpers::Manifest> on;
        for (auto& m : helpers::manifests())
            if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) on.push_back(std::move(m));
        return ffi::cstring_or_null(helpers::brek_block(on));
    });
}

extern "C" BREK_EXPORT char* brek_specialist_delete(const char* id) {
    return ffi::guard([&]() -> char* {
        auto text = ffi::arg_text(id);
        if (!text) return ffi::cstring("no id");
        auto home = helpers::home_folder();
        if (!home) return ffi::cstring("no HOME");
        auto removed = specialists::remove(*home, *text);
        if (auto* why = std::get_if<std::string>(&removed)) return ffi::cstring_or_null(*why);
        log::info("brek_core::helpers", "specialists: {} deleted from Settings ({} files)", *text,
                  std::get<0>(removed).size());
        return ffi::cstring("");
    });
}

extern "C" BREK_EXPORT char* brek_helpers_rest_idle(const char* protected_ids_json) {
    return ffi::guard([&]() -> char* {
        return ffi::cstring_or_null(rest_pass::rest_idle_helpers_text(ffi::arg_text(protected_ids_json)));
    });
}
