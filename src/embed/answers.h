#pragma once
// The JSON texts the application receives from the embedding entry points,
// kept beside the engine so they are built and tested where the engine is.

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::embed {

// A JSON array of strings, or nothing when the text is anything else.
std::optional<std::vector<std::string>> parse_text_list(std::string_view json_text);

// {"scores":[…],"vec_ids":[…],"query_vec_id":"…"} in this member order, compact;
// the error text of the engine otherwise.
Result<std::string> rank_answer(const std::string& query, const std::vector<std::string>& texts);

// [[256 numbers], …] compact; nothing when the engine is not ready, the
// engine's error otherwise.
Result<std::optional<std::string>> texts_answer(const std::vector<std::string>& texts);

}  // namespace brek::embed
