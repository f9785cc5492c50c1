#include "idle_watch/idle_watch.h"

#include "base/log.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace brek::idle_watch {

namespace {
std::atomic<uint64_t> s_armed{0};
}

Ledger& ledger() {
    static Ledger* ledger = new Ledger();  // never destroyed: arming may run while the process exits
    return *ledger;
}

void arm(std::string_view tmux_name, std::string_view machine) {
    if (tmux_name.empty()) return;
    {
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        l.entries.insert_or_assign(std::string(tmux_name),
                                   Entry{std::string(machine), std::chrono::steady_clock::now(), false});
    }
    const uint64_t total = s_armed.fetch_add(1) + 1;
    log::info("brek_core::mcp_handler", "watch: armed {} (total_armed={})", tmux_name, total);
}

std::string stats_json() {
    size_t tracked = 0, open = 0;
    {
        auto& l = ledger();
        std::lock_guard lock(l.mutex);
        tracked = l.entries.size();
        for (const auto& [name, e] : l.entries)
            if (!e.notified) ++open;
    }
    nlohmann::json out = nlohmann::json::object();
    out["armed"] = s_armed.load();
    out["idle_ticks"] = 0;
    out["notified"] = 0;
    out["open_jobs"] = open;
    out["sessions_tracked"] = tracked;
    return out.dump();
}

void on_idle(std::string_view, std::string_view) {}

void detail::reset() {
    auto& l = ledger();
    std::lock_guard lock(l.mutex);
    l.entries.clear();
    s_armed.store(0);
}

}  // namespace brek::idle_watch
