#pragma once
// One generated block inside a text a person also edits (an agent's
// instructions file): the block between its begin and end marker lines is
// replaced in place, and everything around it stays as the person wrote it.

#include <string>
#include <string_view>

namespace brek::mcp_handler {

// `block` is given whole, its first line the begin marker and its last the end
// marker. A second marked block is removed; a block whose begin marker was
// deleted by hand is repaired from its first content line; with no block the
// new one is appended after one blank line.
std::string upsert_block_text(std::string_view text, std::string_view begin_marker, std::string_view end_marker,
                              std::string_view block);

}  // namespace brek::mcp_handler
