#include "supervisor/paths.h"

#include "base/fd.h"
#include "base/text.h"
#include "base/thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brek::supervisor::paths {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view strip(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && s.back() == '[') s.remove_suffix(1);
    while (!s.empty() && s.front() == ']') s.remove_prefix(1);
    while (!s.empty() && s.back() == ']') s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One TCP connect to any address of (host, port), each address given 1.2 s.
std::optional<std::chrono::microseconds> connect_once(const std::string& host, uint16_t port) {
    const auto t0 = Clock::now();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
    for (addrinfo* a = list; a; a = a->ai_next) {
        const UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd.open()) continue;
        if (connect_within(fd.get(), a->ai_addr, a->ai_addrlen, 1200)) return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    }
    return std::nullopt;
}

// The channel from probe threads to the ranking; outlives a ranking that
// stopped listening, so late probes have somewhere harmless to report.
struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<size_t, std::optional<std::chrono::microseconds>>> messages;
    size_t senders = 0;
};

}  // namespace

uint32_t latency_bucket(std::chrono::microseconds t) {
    const double ms = std::max(static_cast<double>(t.count()) / 1000.0, 10.0);
    return static_cast<uint32_t>(std::floor(std::log(ms) / std::log(1.25)));
}

bool is_literal_address(std::string_view host) {
    std::string_view h = host;
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    const std::string s(h);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return true;
    // A scope suffix ("%en0") belongs to link-local literals.
    const std::string base = s.substr(0, s.find('%'));
    return ::inet_pton(AF_INET6, base.c_str(), &v6) == 1;
}

uint8_t classify(std::string_view host, const Names& names) {
    const std::string h = text::ascii_lower(strip(host));
    if (!names.empty()) {
        const std::string first = h.substr(0, h.find('.'));
        if (names.contains(h) || names.contains(first)) return 2;
    }
    if (h == "localhost" || h == "::1" || starts_with(h, "127.")) return 0;
    if ((h.size() >= 6 && ends_with(h, ".local")) || starts_with(h, "169.254.") || starts_with(h, "fe80:")) return 1;
    if (h.size() >= 14 && starts_with(h, "fd7a:115c:a1e0")) return 2;
    const size_t d1 = h.find('.');
    if (d1 != std::string::npos && h.substr(0, d1) == "100") {
        const size_t d2 = h.find('.', d1 + 1);
        if (d2 != std::string::npos) {
            const std::string_view part = std::string_view(h).substr(d1 + 1, d2 - d1 - 1);
            uint8_t n = 0;
            auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            if (!part.empty() && ec == std::errc() && ptr == part.data() + part.size() && n >= 64 && n <= 127)
                return 2;
        }
    }
    return 3;
}

std::vector<Endpoint> order(const std::vector<ProbeResult>& results, const Names& names) {
    std::vector<ProbeResult> reached, unreached;
    for (const auto& r : results) (r.second ? reached : unreached).push_back(r);
    std::stable_sort(reached.begin(), reached.end(), [&](const ProbeResult& a, const ProbeResult& b) {
        const auto key = [&](const ProbeResult& r) {
            return std::tuple(latency_bucket(*r.second), classify(r.first.host, names),
                              is_literal_address(r.first.host), r.second->count());
        };
        return key(a) < key(b);
    });
    std::vector<Endpoint> out;
    for (const auto& r : reached) out.push_back(r.first);
    for (const auto& r : unreached) out.push_back(r.first);
    return out;
}

std::vector<RankedPath> rank(const std::vector<Endpoint>& candidates, const Names& names, process::Deadline deadline) {
    std::vector<RankedPath> out;
    if (candidates.size() < 2 || deadline.remaining() < std::chrono::seconds(4)) {
        for (const auto& c : candidates) out.push_back({c, true});
        return out;
    }
    auto channel = std::make_shared<Channel>();
    for (size_t i = 0; i < candidates.size(); ++i) {
        {
            std::lock_guard lock(channel->mutex);
            ++channel->senders;
        }
        auto started = thread::spawn_detached("brek-route-probe", [channel, host = candidates[i].host,
                                                                    port = candidates[i].port, i] {
            auto result = connect_once(host, port);
            if (result) {
                if (auto second = connect_once(host, port)) result = std::min(*result, *second);
            }
            std::lock_guard lock(channel->mutex);
            channel->messages.emplace_back(i, result);
            --channel->senders;
            channel->cv.notify_all();
        });
        if (!started) {
            // A probe that cannot start counts as a candidate that did not answer.
            std::lock_guard lock(channel->mutex);
            --channel->senders;
        }
    }
    const auto listen_until = Clock::now() + std::min<Clock::duration>(std::chrono::seconds(2), deadline.remaining());
    std::vector<std::optional<std::chrono::microseconds>> results(candidates.size());
    {
        std::unique_lock lock(channel->mutex);
        size_t received = 0;
        while (received < candidates.size()) {
            if (!channel->cv.wait_until(lock, listen_until,
                                        [&] { return channel->messages.size() > received || channel->senders == 0; }))
                break;
            if (channel->messages.size() == received) break;  // all senders gone
            const auto& [index, value] = channel->messages[received++];
            results[index] = value;
        }
    }
    std::set<std::string> reachable;
    std::vector<ProbeResult> pairs;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (results[i]) reachable.insert(candidates[i].display());
        pairs.emplace_back(candidates[i], results[i]);
    }
    for (auto& e : order(pairs, names)) {
        const bool ok = reachable.contains(e.display());
        out.push_back({std::move(e), ok});
    }
    return out;
}

}  // namespace brek::supervisor::paths
