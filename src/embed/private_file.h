#pragma once
// Stores that keep the user's code and texts live in 0700 folders as 0600
// files. SQLite gives its journal files the mode of the database file, so
// creating the file 0600 before SQLite opens it covers them too.

#include "base/error.h"

#include <filesystem>

namespace brek::embed {

// Creates the file's folder (0700 for each folder made) and the file (0600)
// when missing, and narrows an existing file of ours to 0600.
Result<void> prepare_private_file(const std::filesystem::path& file);

}  // namespace brek::embed
