// Hints for the brief of a delegated session: looked for while the brief is
// written, but the brief waits at most 400 ms for them and then goes without.

#include "recall_hints/recall_hints.h"

#include "base/log.h"
#include "base/text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace brek::recall_hints {

namespace {

constexpr const char* kLog = "brek_core::recall_hints";
constexpr size_t kBriefHints = 5;
std::atomic<int> s_wait_ms{400};

// The one-shot channel between the caller and the "recall-brief" thread; the
// thread may outlive the caller, so both hold it.
struct Channel {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<std::vector<Hint>> hints;
};

}  // namespace

namespace detail {
void set_brief_wait_ms(int ms) {
    s_wait_ms.store(ms);
}
}  // namespace detail

std::vector<Hint> brief_hints(int64_t project_id, const std::string& task_text) {
    if (!enabled(true)) return {};
    if (text::to_utf32(text::trim_unicode(task_text)).size() <= 7) return {};
    auto channel = std::make_shared<Channel>();
    const bool started = detail::spawn_work("recall-brief", [channel, project_id, text = task_text] {
        auto hints = detail::ask_brief(project_id, text, kBriefHints);
        std::lock_guard lock(channel->lock);
        channel->hints = std::move(hints);
        channel->ready.notify_all();
    });
    if (!started) return {};
    const int wait = s_wait_ms.load();
    std::vector<Hint> hints;
    {
        std::unique_lock lock(channel->lock);
        if (!channel->ready.wait_for(lock, std::chrono::milliseconds(wait),
                                     [&] { return channel->hints.has_value(); })) {
            lock.unlock();
            log::info(kLog, "recall_hints: brief hints not ready in {} ms; brief goes without", wait);
            return {};
        }
        hints = std::move(*channel->hints);
    }
    return select(std::move(hints), {}, 0, kBriefHints, false, 0);
}

std::string brief_block(const std::vector<Hint>& hints, double now) {
    if (hints.empty()) return {};
    std::string out =
        "\n\nRELATED (fetch if useful: `memory get id:<n>`, `research get id:<n>`; hints only, not content)";
    for (size_t i = 0; i < hints.size() && i < kBriefHints; ++i) out += "\n" + hints[i].line(now);
    return out;
}

void note_brief_shown(int64_t session_id, const std::vector<Hint>& hints) {
    if (hints.empty()) return;
    detail::queue_shown(session_id, hints, true, now_unix());
}

}  // namespace brek::recall_hints
