#pragma once
// Layered project memory: the switch and the schema migration.

#include "base/error.h"
#include "base/sqlite.h"

#include <string>

namespace brek::memory_layers {

// Whether layered memory is on (BREK_MEMORY_LAYERS and ~/.brek/memory_layers.on).
bool enabled();

// Adds the layered-memory columns and indexes to `table` and creates memory_links.
Result<void> migrate(sql::Connection& conn, const std::string& table);

}  // namespace brek::memory_layers
