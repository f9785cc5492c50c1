#pragma once
// The hub lock: serialises the listener's start, stop and restart with the
// application's deliveries into sessions.

#include "base/error.h"

#include <mutex>

namespace brek::mesh {

Result<std::unique_lock<std::mutex>> lock_hub();

}  // namespace brek::mesh
