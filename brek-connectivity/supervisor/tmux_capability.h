#pragma once
// Whether a usable tmux is ready on a remote machine right now, the per-machine
// lock registry the probe and provisioning share the shape of, and the tmux
// socket-name default.

#include "base/error.h"
#include "ipc/wire.h"
#include "process.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor {

namespace tmux_capability {

// Machine id to a weak handle on its lock; the map never keeps a lock alive.
struct LockRegistry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

Result<std::shared_ptr<std::mutex>> scoped_lock(LockRegistry& registry, std::string_view machine_id);
TmuxCapability parse_output(const process::Output& output, std::string_view token);
std::string default_socket();
bool is_default_socket(std::string_view name);
// The probe's remote script (for callers that show or test it).
std::string probe_script(const TmuxProbe& probe, std::string_view token);

}  // namespace tmux_capability
}  // namespace brek::supervisor
