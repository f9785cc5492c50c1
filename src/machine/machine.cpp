#include "machine/machine.h"

namespace brek::machine {

std::string machine_id_new(std::string_view text) {
    const auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "local";
    const auto e = text.find_last_not_of(" \t\r\n");
    std::string id(text.substr(b, e - b + 1));
    return (id == "local" || id == "host") ? "local" : id;
}
bool is_local(std::string_view id) { return machine_id_new(id) == "local"; }
Result<void> seed_machines_from_config(sql::Connection&) { return {}; }
void warm_homes() {}
std::vector<std::string> configured_ids() { return {}; }
bool is_peer_among(std::string_view, const std::vector<std::string>&) { return false; }
std::string expand_home(std::string_view, std::string_view path) { return std::string(path); }

}  // namespace brek::machine
