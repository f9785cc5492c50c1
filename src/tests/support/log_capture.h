#pragma once
// Records what is logged while it lives (every message, and the warnings and
// errors apart), for tests that check what a module reports.

#include "base/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brek::testing {

class LogCapture {
public:
    LogCapture() {
        log::set_observer([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(message);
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

    // Every message so far, oldest first.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // True when some message so far holds `part`.
    bool contains(std::string_view part) {
        std::lock_guard lock(m_mutex);
        for (const auto& line : m_lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        m_warnings.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_warnings;
};

}  // namespace brek::testing
