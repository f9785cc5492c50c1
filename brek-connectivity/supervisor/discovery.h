#pragma once
// Route discovery: when every known route to a machine failed, look for other
// addresses of the same machine among private-network peers, the user's ssh
// client configuration and SSH services announced on the local network
// (Avahi), keep those whose names resemble the machine, and prefer the ones
// that connect fastest and present the pinned host key.

#include "process.h"
#include "ipc/wire.h"
#include "tailnet.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brek::supervisor::discovery {

struct Candidate {
    std::string host;
    std::string source;  // "tailscale", "ssh-config" or "bonjour"
    uint16_t port = 22;
    bool matched = false;
    bool operator==(const Candidate&) const = default;
};

using Needles = std::set<std::string>;

void needles(Needles& set, std::string_view text);
bool matches(const std::vector<std::string>& names, const Needles& needles);
// What the command printed on standard output during 1 s plus `extra`; empty when it could not start.
std::string collect_for(const process::Command& command, std::chrono::milliseconds extra);

// The pieces of discover, exposed for their own checks.
std::vector<Candidate> tailnet_candidates(const std::vector<tailnet::Peer>& peers, const Needles& needles,
                                          uint16_t port);
std::vector<Candidate> ssh_config_candidates(std::string_view config_text, const Needles& needles, uint16_t port);
// Parses `avahi-browse -p -r` output: resolved SSH services whose names match, at most two.
std::vector<Candidate> avahi_candidates(std::string_view output, const Needles& needles, uint16_t port);
// Whether ssh-keyscan output shows one of the pinned keys.
bool shows_pinned_key(std::string_view keyscan_output, const std::vector<std::string>& pinned);

std::vector<Endpoint> discover(const MachineConfig& config, const std::filesystem::path& home,
                               const std::optional<std::vector<tailnet::Peer>>& peers,
                               const std::optional<std::vector<std::string>>& pinned_keys,
                               process::Deadline deadline);

}  // namespace brek::supervisor::discovery
