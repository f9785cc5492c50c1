#include "spawn_route/spawn_route.h"

#include "base/text.h"

namespace brek::spawn_route {

std::optional<std::string> spawn_peer(std::string_view machine, bool is_this_mac, bool is_fleet_peer,
                                      const std::function<bool(const std::string&)>& runs_brek) {
    std::string name(text::trim_unicode(machine));
    if (is_this_mac || name.empty() || !is_fleet_peer) return std::nullopt;
    if (runs_brek && !runs_brek(name)) return std::nullopt;
    return name;
}

bool runs_own_brek(std::string_view peer, const std::optional<std::string>& self_name, const NameAnswer& answer) {
    if (const auto* error = std::get_if<NameError>(&answer)) return !no_mcp_there(error->text);
    const auto& name = std::get<std::optional<std::string>>(answer);
    if (!name) return true;
    return *name == peer && (!self_name || *self_name != *name);
}

bool no_mcp_there(std::string_view error) {
    for (std::string_view mark : {"not serving Brek's MCP", " answered HTTP 502", " answered HTTP 503", " answered HTTP 404"})
        if (error.find(mark) != std::string_view::npos) return true;
    return false;
}

}  // namespace brek::spawn_route
