#include "receipts/receipts.h"

#include "base/log.h"

#include <exception>
#include <memory>
#include <mutex>

namespace brek::receipts {
namespace {
std::mutex s_mutex;
std::shared_ptr<const Recorder> s_recorder;
}  // namespace

void set_recorder(Recorder recorder) {
    std::lock_guard lock(s_mutex);
    s_recorder = recorder ? std::make_shared<const Recorder>(std::move(recorder)) : nullptr;
}

void sent(const std::string& key, std::optional<int64_t> session_id, const std::string& sender,
          const std::string& text) {
    std::shared_ptr<const Recorder> recorder;
    {
        std::lock_guard lock(s_mutex);
        recorder = s_recorder;
    }
    if (!recorder) return;
    try {
        (*recorder)(key, session_id, sender, text);
    } catch (const std::exception& e) {
        log::warn("brek_core::receipts", "receipts: record {} failed: {}", key, e.what());
    }
}

}  // namespace brek::receipts
