#pragma once
// Machine identity and the machines of the application's configuration.

#include "base/error.h"
#include "base/sqlite.h"

#include <string>
#include <vector>

namespace brek::machine {

// Trims white space; empty text, "local" and "host" become "local".
std::string machine_id_new(std::string_view text);

// True for an id that means this computer ("local", "host" or empty, trimmed).
bool is_local(std::string_view id);

// Inserts or updates cs_machines rows from config.json's "machines".
Result<void> seed_machines_from_config(sql::Connection& conn);

// Starts, once per process, the background warm-up of remote home folders.
void warm_homes();

// Ids of the machines in the application's configuration.
std::vector<std::string> configured_ids();

// A session on a mesh peer that the fleet reaches (not local, not configured).
bool is_peer_among(std::string_view id, const std::vector<std::string>& configured);

// Expands "~" and "~/..." against the machine's home folder when it is known.
std::string expand_home(std::string_view machine_id, std::string_view path);

}  // namespace brek::machine
