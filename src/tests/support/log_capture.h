#pragma once
// Records the warnings and errors logged while it lives, for tests that check
// what a module reports.

#include "base/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace brek::testing {

class LogCapture {
public:
    LogCapture() {
        log::set_observer([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(m_mutex);
            if (level >= log::Level::Warn) m_warnings.emplace_back(message);
        });
    }
    ~LogCapture() { log::set_observer({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Warnings and errors so far, oldest first.
    std::vector<std::string> warnings() {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

}  // namespace brek::testing
