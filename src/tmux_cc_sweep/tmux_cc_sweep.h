#pragma once
// Control-mode clients of the hidden session "_brek_cc" outlive a crashed
// application, reparented to the first process. Once a minute a background
// thread finds such orphans on this computer's private tmux server and
// detaches them.

#include "base/error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux_cc_sweep {

inline constexpr std::string_view kControlSession = "_brek_cc";
inline constexpr int kIntervalSeconds = 60;

struct ClientRow {
    int32_t pid = 0;
    bool control_mode = false;
    std::string session_name;
    std::string client_name;
    std::optional<int32_t> parent_pid;

    bool operator==(const ClientRow&) const = default;
};

using ParentMap = std::map<int32_t, int32_t>;

struct SweepResult {
    uint64_t total = 0;
    uint64_t stale = 0;
    uint64_t detached = 0;
};

void start();
Result<SweepResult> sweep_once();

ParentMap parse_ppids(std::string_view ps_output);
std::vector<ClientRow> parse_clients(std::string_view output, const ParentMap& parents);
std::vector<ClientRow> stale(const std::vector<ClientRow>& rows);
bool ps_usable(const ParentMap& parents, int32_t own_pid);
std::vector<ClientRow> to_detach(const std::vector<ClientRow>& rows, const ParentMap& parents, int32_t own_pid);

}  // namespace brek::tmux_cc_sweep
