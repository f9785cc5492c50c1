#pragma once
// The context-window size of a coding agent's model: a size the agent reports
// itself wins when it is plausible; otherwise the model name decides, with a
// warning (once per agent and model) for names nobody taught us.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brek::context_window {

inline constexpr int64_t kDefaultWindow = 200000;

int64_t window_for(std::string_view agent_kind, std::string_view model, std::optional<int64_t> hint);

namespace detail {
// Forgets which unknown models were warned about (a fresh process).
void reset();
}  // namespace detail

}  // namespace brek::context_window
