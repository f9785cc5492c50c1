#pragma once
// Layered project memory: the switch and the schema migration of a memory
// table (layer columns, slot and supersede indexes, and memory_links).

#include "base/error.h"
#include "base/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace brek::memory_layers {

// Whether layers are on: BREK_MEMORY_LAYERS when it says so, else whether
// ~/.brek/memory_layers.on exists. Read afresh on every call, so switching
// needs no restart.
bool enabled();

// The switch rule: the value trimmed; exactly "1", "on" or "true" gives true,
// exactly "0", "off" or "false" gives false (case-sensitive); anything else,
// or no value, gives the default.
bool resolve_enabled(std::optional<std::string_view> value, bool default_value);

// True when the environment variable, trimmed, is exactly "1".
bool variant(const char* name);

// Adds the fourteen layer columns to `table` where missing, creates its slot,
// superseded and source indexes and the memory_links table. Repeatable. The
// table must be a plain identifier.
Result<void> migrate(sql::Connection& conn, const std::string& table);

// Creates memory_links with its two indexes (one batch).
Result<void> create_links_table(sql::Connection& conn);

}  // namespace brek::memory_layers
