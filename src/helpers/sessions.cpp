// The application starts helper sessions; the core asks it through the slot
// the application filled at launch, and waits for the helper's agent.

#include "helpers/helpers.h"

#include "base/log.h"
#include "resting/candidates.h"
#include "session_log/records.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace brek::helpers {

namespace {

std::mutex s_ensure_mutex;
EnsureFn s_ensure = nullptr;
std::mutex s_changed_mutex;
ChangedFn s_changed = nullptr;

}  // namespace

void set_ensure_fn(EnsureFn fn) {
    {
        std::lock_guard lock(s_ensure_mutex);
        s_ensure = fn;
    }
    log::info("brek_core::helpers", "helpers: the app's session starter is registered");
}

void set_changed_fn(ChangedFn fn) {
    std::lock_guard lock(s_changed_mutex);
    s_changed = fn;
}

void notify_changed() {
    ChangedFn fn;
    {
        std::lock_guard lock(s_changed_mutex);
        fn = s_changed;
    }
    if (fn) fn();
}

std::variant<int64_t, std::string> ensure_session(const Manifest& m) {
    if (!is_on(m, settings())) return m.name + " is switched off (Settings \xe2\x80\xba Helpers). Nothing was started or sent.";
    EnsureFn fn;
    {
        std::lock_guard lock(s_ensure_mutex);
        fn = s_ensure;
    }
    if (!fn) return m.name + " cannot be started: Brek Terminal is not running here.";
    const int64_t got = fn(m.id.c_str());
    if (got == 0) return m.name + " could not be started. Nothing was sent.";
    if (got > 0) return got;
    const int64_t id = -got;
    if (auto row = session_log::tmux_session_by_id(id); row && *row) resting::wait_for_agent((*row)->tmux_name);
    log::info("brek_core::helpers", "helpers: {} started or woken for a hand-over (#{})", m.id, id);
    return id;
}

namespace detail {
void reset() {
    {
        std::lock_guard lock(s_ensure_mutex);
        s_ensure = nullptr;
    }
    std::lock_guard lock(s_changed_mutex);
    s_changed = nullptr;
}
}  // namespace detail

}  // namespace brek::helpers
