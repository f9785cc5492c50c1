#include "session_log/live_tmux.h"

#include "base/hook.h"
#include "session_log/record.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace brek::session_log {
namespace {

Hook<LiveSessionLister> s_lister;

struct CreatedCache {
    std::mutex mutex;  // held during a refresh, so concurrent callers wait for one listing
    std::map<std::string, int64_t, std::less<>> created;
    std::optional<std::chrono::steady_clock::time_point> refreshed;
};

CreatedCache& cache() {
    static CreatedCache c;
    return c;
}

}  // namespace

void set_live_session_lister(LiveSessionLister lister) {
    s_lister.set(std::move(lister));
    std::lock_guard lock(cache().mutex);
    cache().refreshed.reset();
    cache().created.clear();
}

Result<std::vector<LiveTmuxSession>> list_live_sessions() {
    auto lister = s_lister.get();
    if (!lister) return std::vector<LiveTmuxSession>{};
    return (*lister)();
}

std::optional<int64_t> live_tmux_created(std::string_view name, std::string_view machine_id) {
    if (!is_local_machine(machine_id)) return std::nullopt;
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!c.refreshed || now - *c.refreshed >= std::chrono::seconds(2)) {
        c.created.clear();
        if (auto live = list_live_sessions())
            for (const auto& s : *live) c.created[s.name] = s.created;
        c.refreshed = now;
    }
    auto it = c.created.find(name);
    if (it == c.created.end()) return std::nullopt;
    return it->second;
}

}  // namespace brek::session_log
