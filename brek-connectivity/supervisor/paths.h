#pragma once
// Route ranking: candidate routes to a machine are probed in parallel with TCP
// connects and ordered fastest and most local first, so a master is tried over
// the best route before the others.

#include "process.h"
#include "ipc/wire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::supervisor::paths {

using Names = std::set<std::string>;
using ProbeResult = std::pair<Endpoint, std::optional<std::chrono::microseconds>>;

struct RankedPath {
    Endpoint endpoint;
    bool reachable = true;
};

std::vector<RankedPath> rank(const std::vector<Endpoint>& candidates, const Names& tailnet_names,
                             process::Deadline deadline);
std::vector<Endpoint> order(const std::vector<ProbeResult>& results, const Names& tailnet_names);
uint8_t classify(std::string_view host, const Names& tailnet_names);
bool is_literal_address(std::string_view host);
// floor(ln(max(t_ms, 10)) / ln(1.25)).
uint32_t latency_bucket(std::chrono::microseconds t);

}  // namespace brek::supervisor::paths
