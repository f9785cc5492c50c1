#pragma once
// A disk cache of the vectors of ranked texts, so a text is embedded once
// across runs. Reading and writing never fail toward the caller: problems
// are logged and the caller embeds again.

#include "base/error.h"
#include "base/sqlite.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brek::web_vectors {

// BREK_WEB_VECTORS_DB, else <data folder>/web-agent/vectors.db; nothing without either.
std::optional<std::filesystem::path> db_path();

Result<sql::Connection> open(const std::filesystem::path& path);

// First 8 bytes of SHA-256("tembra_fp16_256\n" + text) as 16 lower-case hex digits.
std::string vec_id(const std::string& text);

std::unordered_map<std::string, std::vector<float>> load(const std::vector<std::string>& texts);
void store(const std::vector<std::pair<std::string, std::vector<float>>>& pairs);

}  // namespace brek::web_vectors
