#pragma once
// What the tool-call benchmarks share: the trivial tool they call
// (gate_status, answered by a registered human-gate callback) and the
// calls-per-second loop.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brek::bench {

inline const std::string kGateStatusCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"gate_status"}})";

// The human-gate callback: a fixed answer in a malloc'd string the core frees.
inline char* gate_answer(const char*, const char*) {
    static const char kText[] = "{\"holder\":null}";
    char* out = static_cast<char*>(std::malloc(sizeof kText));
    std::memcpy(out, kText, sizeof kText);
    return out;
}

// Calls per second of `one` run n times.
template <typename F>
double rate(int n, F&& one) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) one();
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace brek::bench
