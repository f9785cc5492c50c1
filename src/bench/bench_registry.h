#pragma once
// What the registry benchmarks share: a fresh sessions.db in a temporary
// HOME of their own (removed when done), a stopwatch and percentiles.

#include "base/paths.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brek::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The p-th quantile (0 to 1) of the samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return 0;
    return samples[std::min(samples.size() - 1, static_cast<size_t>(p * (samples.size() - 1) + 0.5))];
}

// A temporary HOME with a fresh sessions.db, removed with the object.
class RegistryHome {
public:
    // Nothing (with the reason on standard error) when it cannot be made.
    static std::optional<RegistryHome> make(const std::string& name) {
        std::string tmpl = (paths::temp_dir() / (name + ".XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) return std::nullopt;
        ::setenv("HOME", tmpl.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
        RegistryHome home(tmpl);
        auto conn = session_log::open_db();
        if (!conn) {
            fmt::print(stderr, "cannot open sessions.db: {}\n", conn.error().message);
            return std::nullopt;
        }
        (void)conn->exec("CREATE TABLE IF NOT EXISTS project_merges (machine_id TEXT NOT NULL, path TEXT NOT NULL, "
                         "into_project_id INTEGER NOT NULL, merged_at REAL NOT NULL)");
        return home;
    }
    RegistryHome(RegistryHome&& other) noexcept : m_root(std::exchange(other.m_root, std::string())) {}
    RegistryHome(const RegistryHome&) = delete;
    const std::string& path() const { return m_root; }
    ~RegistryHome() {
        if (m_root.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    explicit RegistryHome(std::string root) : m_root(std::move(root)) {}
    std::string m_root;
};

}  // namespace brek::bench
