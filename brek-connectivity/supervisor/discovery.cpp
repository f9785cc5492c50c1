#include "supervisor/discovery.h"

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "supervisor/helpers.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace brek::supervisor::discovery {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAvahiBrowse = "/usr/bin/avahi-browse";
constexpr const char* kKeyscan = "/usr/bin/ssh-keyscan";

std::string alnum_lower(std::string_view s) {
    std::string out;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
        else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return out;
}

std::vector<std::string> split_fields(std::string_view line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find(sep, start);
        out.emplace_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// avahi-browse escapes bytes of service names as \DDD (decimal) and "\." etc.
std::string avahi_unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
        if (s[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0')));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

bool regular_file(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A TCP connect to host:port within 1.2 s per address.
bool connects(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        const UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.open()) ok = connect_within(fd.get(), ai->ai_addr, ai->ai_addrlen, 1200);
    }
    ::freeaddrinfo(res);
    return ok;
}

int whole_seconds(process::Deadline d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d.remaining()).count());
}

}  // namespace

void needles(Needles& set, std::string_view text) {
    const std::string t = text::ascii_lower(brek::text::trim(text));
    if (t.empty()) return;
    const std::string label = t.substr(0, t.find('.'));
    if (!label.empty()) set.insert(label);
    set.insert(t);
}

bool matches(const std::vector<std::string>& names, const Needles& needles) {
    for (const auto& name : names) {
        if (name.empty()) continue;
        const std::string a = text::ascii_lower(name);
        const std::string b = alnum_lower(name);
        for (const auto& n : needles) {
            if (a == n) return true;
            const std::string c = alnum_lower(n);
            if (b.size() > 2 && c.size() > 2 && (b.find(c) != std::string::npos || c.find(b) != std::string::npos))
                return true;
        }
    }
    return false;
}

std::string collect_for(const process::Command& command, std::chrono::milliseconds extra) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const auto spawned = process::spawn(command, process::Stdio{-1, out[1], -1});
    ::close(out[1]);
    if (!spawned) {
        ::close(out[0]);
        return {};
    }
    pid_t pid = *spawned;
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::string> text;
    };
    auto shared = std::make_shared<Shared>();
    const int fd = out[0];
    auto reader = brek::thread::spawn_detached("brek-discovery", [shared, fd] {
        std::string text;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        std::lock_guard lock(shared->m);
        shared->text = brek::text::utf8_lossy(text);
        shared->cv.notify_all();
    });
    if (!reader) ::close(fd);
    // These commands browse until killed, so the sleep is their whole running time.
    const auto until = Clock::now() + 1s + extra;
    while (Clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!reader) return {};
    std::unique_lock lock(shared->m);
    shared->cv.wait_for(lock, 500ms, [&] { return shared->text.has_value(); });
    return shared->text.value_or(std::string());
}

std::vector<Candidate> tailnet_candidates(const std::vector<tailnet::Peer>& peers, const Needles& set, uint16_t port) {
    std::vector<Candidate> out;
    for (const auto& p : peers) {
        if (!p.online || !(p.active || !p.dns_name.empty())) continue;
        std::string host = !p.dns_name.empty() ? p.dns_name : (p.addresses.empty() ? "" : p.addresses[0]);
        if (host.empty()) continue;
        out.push_back({host, "tailscale", port, matches({p.host_name, p.dns_name}, set)});
    }
    return out;
}

std::vector<Candidate> ssh_config_candidates(std::string_view text, const Needles& set, uint16_t port) {
    std::vector<Candidate> out;
    std::vector<std::string> patterns;
    std::optional<std::string> host_name;
    bool open = false;
    auto finish = [&] {
        if (!open) return;
        std::optional<std::string> target = host_name;
        if (!target) {
            for (const auto& p : patterns) {
                if (p.find('*') == std::string::npos) {
                    target = p;
                    break;
                }
            }
        }
        if (!target || target->find('*') != std::string::npos) return;
        std::vector<std::string> names = patterns;
        names.push_back(*target);
        if (matches(names, set)) out.push_back({*target, "ssh-config", port, true});
    };
    for (auto raw : text::lines(text)) {
        const std::string line = brek::text::trim(raw);
        const auto words = text::words(line);
        if (words.size() < 2) continue;
        const std::string keyword = text::ascii_lower(words[0]);
        if (keyword == "host") {
            finish();
            open = true;
            patterns.assign(words.begin() + 1, words.end());
            host_name.reset();
        } else if (keyword == "hostname") {
            host_name = std::string(words[1]);
        }
    }
    finish();
    return out;
}

std::vector<Candidate> avahi_candidates(std::string_view output, const Needles& set, uint16_t port) {
    // Browse lines: +;iface;proto;name;type;domain
    // Resolved lines: =;iface;proto;name;type;domain;host;address;port;txt
    std::vector<std::string> names;
    std::map<std::string, Candidate> resolved;
    for (auto line : text::lines(output)) {
        const auto f = split_fields(line, ';');
        if (f.size() < 6 || f[4] != "_ssh._tcp") continue;
        const std::string name = brek::text::trim(avahi_unescape(f[3]));
        if (name.empty()) continue;
        if (f[0] == "+") {
            if (names.size() < 2 && matches({name}, set) &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        } else if (f[0] == "=" && f.size() >= 9 && !resolved.contains(name)) {
            std::string host = f[6];
            while (!host.empty() && host.back() == '.') host.pop_back();
            if (host.empty()) continue;
            resolved[name] = Candidate{host, "bonjour", parse_port(f[8]).value_or(port), true};
        }
    }
    std::vector<Candidate> out;
    for (const auto& n : names) {
        if (auto it = resolved.find(n); it != resolved.end()) out.push_back(it->second);
    }
    return out;
}

bool shows_pinned_key(std::string_view output, const std::vector<std::string>& pinned) {
    std::set<std::string> seen;
    for (auto line : text::lines(output)) {
        if (line.starts_with("#")) continue;
        const auto w = text::words(line);
        if (w.size() >= 3) seen.insert(std::string(w[1]) + " " + std::string(w[2]));
    }
    for (const auto& key : pinned) {
        const auto w = text::words(key);
        if (w.size() >= 2 && seen.contains(std::string(w[0]) + " " + std::string(w[1]))) return true;
    }
    return false;
}

std::vector<Endpoint> discover(const MachineConfig& config, const fs::path& home,
                               const std::optional<std::vector<tailnet::Peer>>& peers,
                               const std::optional<std::vector<std::string>>& pinned_keys,
                               process::Deadline deadline) {
    if (config.local) return {};
    const uint16_t port = config.endpoints.empty() ? 22 : config.endpoints[0].port;
    std::set<std::string> known;
    Needles set;
    needles(set, config.id);
    for (const auto& e : config.endpoints) {
        known.insert(text::ascii_lower(e.host));
        needles(set, e.host);
    }

    std::vector<Candidate> all;
    {
        std::vector<tailnet::Peer> list;
        if (peers) {
            list = *peers;
        } else if (auto status = tailnet::status()) {
            list = tailnet::parse_peers(*status);
        }
        auto t = tailnet_candidates(list, set, port);
        all.insert(all.end(), t.begin(), t.end());
    }
    if (auto text = brek::paths::read_file(home / ".ssh" / "config", 1 << 20);
        text && brek::text::is_valid_utf8(*text)) {
        auto c = ssh_config_candidates(*text, set, port);
        all.insert(all.end(), c.begin(), c.end());
    }
    if (regular_file(kAvahiBrowse) && whole_seconds(deadline) >= 3) {
        process::Command browse(kAvahiBrowse);
        browse.add_args({"-p", "-r", "-t", "_ssh._tcp"});
        auto b = avahi_candidates(collect_for(browse, 1500ms), set, port);
        all.insert(all.end(), b.begin(), b.end());
    }

    std::vector<Candidate> unique;
    std::set<std::string> seen;
    for (auto& c : all) {
        const std::string h = text::ascii_lower(c.host);
        if (known.contains(h) || !seen.insert(h).second) continue;
        unique.push_back(std::move(c));
    }
    std::stable_sort(unique.begin(), unique.end(), [](const Candidate& a, const Candidate& b) { return a.matched && !b.matched; });
    if (unique.size() > 12) unique.resize(12);
    if (unique.empty()) return {};

    struct Answers {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<size_t, Clock::duration>> got;
    };
    auto answers = std::make_shared<Answers>();
    const auto start = Clock::now();
    for (size_t i = 0; i < unique.size(); ++i) {
        const std::string host = unique[i].host;
        const uint16_t p = unique[i].port;
        (void)brek::thread::spawn_detached("brek-route-probe", [answers, i, host, p, start] {
            if (!connects(host, p)) return;
            std::lock_guard lock(answers->m);
            answers->got.emplace_back(i, Clock::now() - start);
            answers->cv.notify_all();
        });
    }
    const auto listen_until = Clock::now() + std::min<Clock::duration>(2400ms, deadline.remaining());
    std::vector<std::pair<size_t, Clock::duration>> got;
    {
        std::unique_lock lock(answers->m);
        answers->cv.wait_until(lock, listen_until, [&] { return answers->got.size() == unique.size(); });
        got = answers->got;
    }
    std::vector<std::pair<Candidate, Clock::duration>> answered;
    for (auto& [i, t] : got) answered.emplace_back(unique[i], t);
    const bool any_matched = std::any_of(answered.begin(), answered.end(), [](auto& a) { return a.first.matched; });
    if (any_matched) std::erase_if(answered, [](auto& a) { return !a.first.matched; });
    std::stable_sort(answered.begin(), answered.end(), [](const auto& a, const auto& b) {
        if (a.first.matched != b.first.matched) return a.first.matched;
        return a.second < b.second;
    });
    if (answered.size() > 4) answered.resize(4);

    if (pinned_keys && !pinned_keys->empty() && !answered.empty()) {
        static const std::atomic<bool> never{false};
        std::vector<std::pair<Candidate, Clock::duration>> verified;
        for (const auto& a : answered) {
            if (whole_seconds(deadline) < 2) continue;
            process::Command scan(kKeyscan);
            scan.add_args({"-T", "2", "-p", std::to_string(a.first.port), a.first.host});
            auto out = process::run_cancellable(scan, "", process::Deadline::after(std::min<Clock::duration>(4s, deadline.remaining())),
                                                262144, never);
            if (out && shows_pinned_key(brek::text::utf8_lossy(out->stdout_bytes), *pinned_keys)) verified.push_back(a);
        }
        if (!verified.empty()) answered = std::move(verified);
    }
    std::vector<Endpoint> result;
    for (const auto& a : answered) result.push_back(Endpoint{a.first.host, a.first.port});
    return result;
}

}  // namespace brek::supervisor::discovery

namespace brek::supervisor {

using namespace std::chrono_literals;

std::vector<Endpoint> Supervisor::rediscover(const MachineConfig& config, const std::vector<Endpoint>& tried,
                                             process::Deadline deadline, const std::atomic<bool>& cancel) {
    if (config.local || cancel.load(std::memory_order_acquire)) return {};
    if (std::chrono::duration_cast<std::chrono::seconds>(deadline.remaining()).count() < 8) return {};
    {
        std::unique_lock lock(m_routes_lock, std::try_to_lock);
        if (!lock.owns_lock()) lock.lock();
        auto& record = m_routes[config.id];
        if (record.last_discovery &&
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *record.last_discovery).count() <= 119)
            return {};
        record.last_discovery = Clock::now();
    }
    std::filesystem::path home;
    {
        std::lock_guard lock(m_source_lock);
        if (m_source) home = m_source->home;
    }
    if (home.empty()) {
        if (const char* h = std::getenv("HOME"); h && brek::text::is_valid_utf8(h)) home = h;
    }
    auto peers = tailnet_peers();
    std::optional<std::vector<std::string>> pinned;
    if (auto identity = m_identity_store.get(config.id)) pinned = identity->keys;
    auto found = discovery::discover(config, home, peers, pinned, process::Deadline::after(6s));
    std::vector<Endpoint> out;
    for (auto& e : found) {
        if (std::find(tried.begin(), tried.end(), e) != tried.end() || !valid_endpoint(e)) continue;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace brek::supervisor
