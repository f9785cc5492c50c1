#include "memory_layers/memory_layers.h"

namespace brek::memory_layers {

bool enabled() { return false; }
Result<void> migrate(sql::Connection&, const std::string&) { return {}; }

}  // namespace brek::memory_layers
