#include "context_window/context_window.h"

#include "base/log.h"
#include "base/text.h"

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace brek::context_window {
namespace {

constexpr std::string_view kTarget = "brek_core::context_window";

// First match wins, so the long-context markers sit above the family names.
constexpr std::array<std::pair<std::string_view, int64_t>, 7> kTable{{
    {"[1m]", 1000000},
    {"-1m", 1000000},
    {"fable", 1000000},
    {"mythos", 1000000},
    {"claude", 200000},
    {"gpt-5", 200000},
    {"codex", 200000},
}};

std::mutex s_seen_mutex;
std::set<std::string>& seen() {
    static std::set<std::string> s;
    return s;
}

}  // namespace

int64_t window_for(std::string_view agent_kind, std::string_view model, std::optional<int64_t> hint) {
    // Below 1000 tokens no real model has a window: such a hint is noise.
    if (hint && *hint >= 1000) return *hint;
    const std::string lower = text::ascii_lower(model);
    for (const auto& [pattern, window] : kTable)
        if (lower.find(pattern) != std::string::npos) return window;
    std::string key = std::string(agent_kind) + ":" + std::string(model);
    std::lock_guard lock(s_seen_mutex);
    if (seen().insert(std::move(key)).second)
        log::warn(kTarget, "context_window: no known window for agent={} model={}; assuming {}", agent_kind,
                  text::debug_quoted(model), kDefaultWindow);
    return kDefaultWindow;
}

namespace detail {
void reset() {
    std::lock_guard lock(s_seen_mutex);
    seen().clear();
}
}  // namespace detail

}  // namespace brek::context_window
