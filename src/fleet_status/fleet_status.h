#pragma once
// The fleet's status, merged: every computer of the fleet that runs Brek has
// its own registry, and session ids of one mean nothing on another. Asked for
// all agents or all machines, this computer answers for itself, asks each peer
// for its own ("scope": "here") and merges the answers here. Pure functions
// over JSON values, apart from managed_machines, which asks the peers.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::fleet_status {

// A peer's answer: its JSON, or the error text.
using PeerAnswer = std::variant<nlohmann::json, std::string>;
using PeerAnswers = std::vector<std::pair<std::string, PeerAnswer>>;

bool asks_peers(const nlohmann::json& arguments);
// A copy for peers: without "protect_ids", with "scope" "here".
nlohmann::json peer_args(const nlohmann::json& arguments);
// A peer error that means the peer runs no Brek, not that it failed.
bool no_brek_answer(std::string_view error);

// The peer whose Brek must answer instead of this one.
std::optional<std::string> route(const nlohmann::json& arguments, const std::optional<std::string>& self_name);
struct RestHere {};
struct RestRefused {
    std::string text;
};
struct RestOnPeer {
    std::string peer;
};
using RestRoute = std::variant<RestHere, RestRefused, RestOnPeer>;
RestRoute rest_route(const nlohmann::json& arguments, const std::string& self_name);
// None when this computer owns sessions on the machine; else the refusal.
std::optional<std::string> owns_row(std::string_view machine, const std::vector<std::string>& managed);
// The machines whose sessions this computer's Brek manages: those whose peer runs no Brek.
std::vector<std::string> managed_machines(const std::vector<std::string>& machines);
std::vector<std::string> hub_names(const std::vector<nlohmann::json>& entries);

std::string summary_line(const nlohmann::json& rows, const nlohmann::json& machines);
nlohmann::json merge(const std::string& self_name, const PeerAnswer& own, const PeerAnswers& peers);
nlohmann::json merge_machine_status(nlohmann::json own, const PeerAnswers& peers,
                                    const std::vector<std::string>& without_brek);
nlohmann::json sidebar_groups(const nlohmann::json& merged);

}  // namespace brek::fleet_status
