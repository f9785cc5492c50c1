#pragma once
// What a pane shows, as plain text or with its SGR escape sequences.

#include "base/error.h"
#include "tmux/machine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

// Up to `lines` history lines (100 when not given) plus the visible screen, as tmux prints it.
Result<std::string> capture_pane(std::string_view target, std::optional<uint32_t> lines, const Machine& machine);
Result<std::string> capture_pane_with_escapes(std::string_view target, uint32_t lines, const Machine& machine);

// The tmux arguments of a capture (the target already in its tmux form).
std::vector<std::string> capture_args(const std::string& target, uint32_t lines, bool escapes);

}  // namespace brek::tmux
