#include "rune/daily.h"

#include "base/log.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune/indexing.h"
#include "rune_schedule/rune_schedule.h"
#include "rune_store/loaded.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace brek::rune {
namespace {

constexpr const char* kTarget = "brek_core::rune";
std::atomic<bool> g_started{false};

double now_seconds() {
    const double s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? s : 0;
}

}  // namespace

void start_daily() {
    if (g_started.exchange(true)) return;
    auto started = thread::spawn_detached("rune-daily", [] {
        thread::enter_background_band();
        std::this_thread::sleep_for(std::chrono::seconds(600));
        bool logged = false;
        for (;;) {
            check_daily(logged);
            std::this_thread::sleep_for(std::chrono::seconds(1800));
        }
    });
    if (started)
        log::info(kTarget, "rune: daily full pass scheduler started");
    else
        log::error(kTarget, "rune: daily full pass scheduler did not start: {}", started.error().message);
}

void check_daily(bool& not_due_logged) {
    std::optional<double> last;
    if (auto store = open_store())
        if (auto value = store->last_full_pass()) last = *value;
    const double now = now_seconds();
    const auto projects = projects_to_index();
    const auto decision = rune_schedule::daily(last, projects.size(), indexing_flag().load(std::memory_order_acquire),
                                               embed::is_ready(), embed_migrate::bulk_hold(), now);
    if (const auto* wait = std::get_if<rune_schedule::NotDue>(&decision)) {
        if (!not_due_logged) {
            not_due_logged = true;
            log::info(kTarget, "rune: daily full pass not due; next in {:.1f} h", wait->seconds_until_due / 3600.0);
        }
        return;
    }
    if (const auto* skip = std::get_if<rune_schedule::Skip>(&decision)) {
        log::info(kTarget, "rune: daily full pass skipped: {}", skip->reason);
        return;
    }
    std::string names;
    for (const auto& [path, name] : projects) names += (names.empty() ? "" : ", ") + name;
    log::info(kTarget, "rune: daily full pass running over {} projects: {}", projects.size(), names);
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = index_projects();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::info(kTarget, "rune: daily full pass finished: {} symbols in {:.0f} s (result {})", std::max(result, 0), secs,
              result);
    not_due_logged = false;
}

}  // namespace brek::rune
