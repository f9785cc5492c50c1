#include "central_stream/central_stream.h"

#include "base/env.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace brek::central_stream {
namespace {

struct CachedSwitch {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
    bool value = false;
};

CachedSwitch s_enabled;
CachedSwitch s_raw;

// The answer is reused while at most 2 whole seconds have passed: a marker
// file created now is obeyed within 3 s, and a busy tap asks the file system
// at most once in that time.
bool cached(CachedSwitch& c, bool (*read)()) {
    {
        std::lock_guard lock(c.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (c.at && std::chrono::duration_cast<std::chrono::seconds>(now - *c.at).count() <= 2) return c.value;
    }
    // Read outside the lock: the file test may be slow, and two readers at once
    // agree anyway.
    const bool value = read();
    std::lock_guard lock(c.mutex);
    c.value = value;
    c.at = std::chrono::steady_clock::now();
    return value;
}

bool env_is(const char* name, std::string_view expected) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == expected;
}

bool home_set() {
    return std::getenv("HOME") != nullptr;
}

bool read_enabled() {
    if (env_is("BREK_CENTRAL_STREAM", "0")) return false;
    if (!home_set()) return true;
    return !env::switch_file("central_stream.off");
}

bool read_raw() {
    if (env_is("BREK_CAPTURE_RAW", "1")) return true;
    if (!home_set()) return false;
    return env::switch_file("capture_raw.on");
}

}  // namespace

bool enabled() {
    return cached(s_enabled, read_enabled);
}
bool capture_raw_enabled() {
    return cached(s_raw, read_raw);
}

void detail::reset_switch_cache() {
    for (auto* c : {&s_enabled, &s_raw}) {
        std::lock_guard lock(c->mutex);
        c->at.reset();
    }
}

}  // namespace brek::central_stream
