#include "receipts/receipts.h"

#include "base/hook.h"
#include "base/log.h"

#include <exception>
#include <memory>
#include <mutex>

namespace brek::receipts {
namespace {
Hook<Recorder> s_recorder;
}  // namespace

void set_recorder(Recorder recorder) {
    s_recorder.set(std::move(recorder));
}

void sent(const std::string& key, std::optional<int64_t> session_id, const std::string& sender,
          const std::string& text) {
    auto recorder = s_recorder.get();
    if (!recorder) return;
    try {
        (*recorder)(key, session_id, sender, text);
    } catch (const std::exception& e) {
        log::warn("brek_core::receipts", "receipts: record {} failed: {}", key, e.what());
    }
}

}  // namespace brek::receipts
