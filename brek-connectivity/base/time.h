#pragma once

#include <chrono>
#include <cstdint>

namespace brek::time {

// Wall-clock seconds since 1970 with the fraction; 0 when the clock reads before 1970.
inline double unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(since).count();
    return s > 0 ? s : 0.0;
}

inline int64_t unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? ms : 0;
}

}  // namespace brek::time
