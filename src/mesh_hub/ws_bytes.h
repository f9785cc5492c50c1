#pragma once
// Bytes and frames a WebSocket connection sent, by frame type, summed up in a
// log line about once a minute: which traffic fills a phone's link.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brek::mesh::ws_bytes {

// The leading "type" member's value, found by a fixed prefix test; "?" otherwise.
std::string_view frame_type(std::string_view text);

class TypeBytes {
public:
    explicit TypeBytes(std::chrono::steady_clock::time_point since) : m_since(since) {}
    void add(std::string_view text);
    // The summary once 60 s have passed since the period began (then a new one begins).
    std::optional<std::string> report(std::chrono::steady_clock::time_point now, std::string_view peer, size_t types);

private:
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_counts;  // bytes, frames
    std::chrono::steady_clock::time_point m_since;
};

}  // namespace brek::mesh::ws_bytes
