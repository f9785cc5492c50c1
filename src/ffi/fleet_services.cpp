#include "ffi/fleet_services.h"

#include "hub_relay/hub_relay.h"
#include "hub_relay/install.h"
#include "rest_tool/rest_tool.h"

namespace brek::ffi {

void install_fleet_services() {
    hub_relay::install_services();
    // Resting and waking reach the fleet's other Brek instances through the hub relay.
    rest_tool::set_fleet(rest_tool::Fleet{
        [](const std::string& tool, const nlohmann::json& arguments) { return hub_relay::ask_peer_breks(tool, arguments); },
        [](const std::string& peer, const std::string& tool, const nlohmann::json& arguments) {
            return hub_relay::call_peer_brek(peer, tool, arguments);
        }});
    // The voice tool names this computer by its fleet name and carries a call
    // to the computer that holds the voice.
    hub_relay::install_voice_link();
}

}  // namespace brek::ffi
