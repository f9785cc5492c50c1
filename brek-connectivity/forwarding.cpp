#include "forwarding.h"

#include "base/text.h"
#include "base/json.h"
#include "base/paths.h"
#include "ipc/wire.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <sys/stat.h>

namespace brek::forwarding {

using nlohmann::json;

std::string_view direction_name(Direction d) { return d == Direction::local ? "local" : "reverse"; }

Result<void> Binding::validate() const {
    if (!wire::valid_machine_id(machine_id) || listen_port == 0 || target_port == 0)
        return fail("invalid forward identity or port");
    return {};
}

std::string Binding::ssh_spec() const {
    return "127.0.0.1:" + std::to_string(listen_port) + ":127.0.0.1:" + std::to_string(target_port);
}

json Binding::to_json() const {
    json out = json::object();
    out["machine_id"] = machine_id;
    out["direction"] = std::string(direction_name(direction));
    out["listen_port"] = listen_port;
    out["target_port"] = target_port;
    return out;
}

namespace {

std::string compact(const Binding& b) {
    std::string out = "{\"machine_id\":";
    brek::json::append_string(out, b.machine_id);
    out += ",\"direction\":\"";
    out += direction_name(b.direction);
    out += "\",\"listen_port\":" + std::to_string(b.listen_port) + ",\"target_port\":" + std::to_string(b.target_port) +
           "}";
    return out;
}

std::string compact(const std::set<Binding>& intents) {
    std::string out = "[";
    bool first = true;
    for (const auto& b : intents) {
        if (!first) out.push_back(',');
        first = false;
        out += compact(b);
    }
    out.push_back(']');
    return out;
}

Result<uint16_t> port_member(const json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535)
        return fail(std::string("invalid value for `") + key + "`: expected u16");
    return static_cast<uint16_t>(it->get<uint64_t>());
}

// Unsigned decimal with an optional leading '+', no overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string_view strip_brackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<Binding> Binding::from_json(const json& v) {
    if (!v.is_object()) return fail("invalid type: expected a forward binding object");
    auto id = v.find("machine_id");
    if (id == v.end()) return fail("missing field `machine_id`");
    if (!id->is_string()) return fail("invalid type for `machine_id`: expected a string");
    auto dir = v.find("direction");
    if (dir == v.end()) return fail("missing field `direction`");
    if (!dir->is_string()) return fail("invalid type for `direction`: expected a string");
    Binding b;
    b.machine_id = id->get<std::string>();
    const auto d = dir->get<std::string>();
    if (d == "local")
        b.direction = Direction::local;
    else if (d == "reverse")
        b.direction = Direction::reverse;
    else
        return fail("unknown direction `" + d + "`, expected `local` or `reverse`");
    b.listen_port = BREK_TRY(port_member(v, "listen_port"));
    b.target_port = BREK_TRY(port_member(v, "target_port"));
    return b;
}

bool conflicts(const Binding& a, const Binding& b) {
    if (a == b || a.listen_port != b.listen_port || a.direction != b.direction) return false;
    if (a.direction == Direction::local) return a.target_port != b.target_port || a.machine_id != b.machine_id;
    return a.machine_id == b.machine_id && a.target_port != b.target_port;
}

json ForwardStatus::to_json() const {
    json out = json::object();
    out["binding"] = binding.to_json();
    out["bound"] = bound;
    out["configured"] = configured;
    out["desired"] = desired;
    out["error"] = error ? json(*error) : json(nullptr);
    out["generation"] = generation ? json(*generation) : json(nullptr);
    return out;
}

ForwardStore::ForwardStore(ForwardStore&& other) noexcept
    : m_path(std::move(other.m_path)), m_intents(std::move(other.m_intents)) {}

Result<ForwardStore> ForwardStore::open(const std::filesystem::path& state_dir) {
    std::filesystem::path path = state_dir / "forwards.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return fail("forward intent file exceeds limit");
    std::set<Binding> intents;
    auto read = paths::read_file(path);
    if (!read) {
        if (read.error() == ENOENT) return ForwardStore(std::move(path), {});
        return fail(system_text(read.error()));
    }
    const std::string& text = *read;
    auto parsed = brek::json::parse(text);
    if (!parsed) return fail("invalid forward intents: " + parsed.error().message);
    const json& value = *parsed;
    if (!value.is_array()) return fail("invalid forward intents: expected an array of forward bindings");
    for (const auto& item : value) {
        auto b = Binding::from_json(item);
        if (!b) return fail("invalid forward intents: " + b.error().message);
        intents.insert(std::move(*b));
    }
    if (intents.size() > kMaxIntents) return fail("forward intent limit exceeded");
    for (const auto& b : intents) {
        BREK_TRY_VOID(b.validate());
        for (const auto& other : intents) {
            if (conflicts(b, other)) return fail("persisted forward intents conflict");
        }
    }
    return ForwardStore(std::move(path), std::move(intents));
}

Result<void> ForwardStore::write(const std::set<Binding>& intents) const {
    return paths::write_atomic(m_path, compact(intents));
}

Result<void> ForwardStore::set(const Binding& binding) {
    BREK_TRY_VOID(binding.validate());
    std::lock_guard lock(m_mutex);
    if (m_intents.contains(binding)) return {};
    for (const auto& b : m_intents) {
        if (conflicts(binding, b))
            return fail("forward port already belongs to another target; remove the exact old intent first");
    }
    if (m_intents.size() >= kMaxIntents) return fail("forward intent capacity exhausted");
    auto next = m_intents;
    next.insert(binding);
    BREK_TRY_VOID(write(next));
    m_intents = std::move(next);
    return {};
}

Result<void> ForwardStore::check_set(const Binding& binding) const {
    BREK_TRY_VOID(binding.validate());
    std::lock_guard lock(m_mutex);
    for (const auto& b : m_intents) {
        if (conflicts(binding, b)) return fail("forward port already belongs to another target");
    }
    if (m_intents.contains(binding) || m_intents.size() < kMaxIntents) return {};
    return fail("forward intent capacity exhausted");
}

Result<void> ForwardStore::remove(const Binding& binding) {
    BREK_TRY_VOID(binding.validate());
    std::lock_guard lock(m_mutex);
    for (const auto& b : m_intents) {
        if (conflicts(binding, b)) return fail("forward target changed; stale removal refused");
    }
    if (!m_intents.contains(binding)) return {};
    auto next = m_intents;
    next.erase(binding);
    BREK_TRY_VOID(write(next));
    m_intents = std::move(next);
    return {};
}

bool ForwardStore::contains(const Binding& binding) const {
    std::lock_guard lock(m_mutex);
    return m_intents.contains(binding);
}

std::vector<Binding> ForwardStore::snapshot() const {
    std::lock_guard lock(m_mutex);
    return {m_intents.begin(), m_intents.end()};
}

std::optional<std::pair<std::string, uint16_t>> split_addr(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_unsigned<uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::string(strip_brackets(text.substr(0, colon))), *port};
}

std::vector<LocalLink> parse_local_links(std::string_view text) {
    std::vector<LocalLink> links;
    std::optional<uint32_t> pid;
    for (auto line : text::lines(text)) {
        if (line.empty()) continue;
        if (line[0] == 'p') {
            pid = parse_unsigned<uint32_t>(line.substr(1));
        } else if (line[0] == 'n' && pid) {
            const auto rest = line.substr(1);
            const size_t arrow = rest.find("->");
            if (arrow == std::string_view::npos) continue;
            if (auto addr = split_addr(rest.substr(0, arrow))) links.push_back({addr->first, *pid, addr->second});
        }
    }
    return links;
}

Result<void> verify_loopback_inventory(std::string_view text, uint16_t port) {
    const auto lines = text::lines(text);
    if (lines.empty()) return fail("missing remote listener inventory");
    const std::string_view header = lines[0];
    if (header != "SS" && header != "LSOF") return fail("unsupported remote listener inventory");
    size_t verified = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view addr;
        if (header == "SS") {
            const auto words = text::words(lines[i]);
            if (words.size() < 4) continue;
            addr = words[3];
        } else {
            if (lines[i].empty() || lines[i][0] != 'n') continue;
            addr = lines[i].substr(1);
        }
        const size_t colon = addr.rfind(':');
        if (colon == std::string_view::npos) return fail("malformed remote listener address");
        auto p = parse_unsigned<uint16_t>(addr.substr(colon + 1));
        if (!p || *p != port) return fail("remote listener inventory returned a different port");
        const auto host = strip_brackets(addr.substr(0, colon));
        if (host != "127.0.0.1" && host != "::1")
            return fail(Failure::exposed_listener,
                        "reverse listener is not loopback-only (" + std::string(host) + "); check sshd GatewayPorts");
        ++verified;
    }
    if (verified == 0) return fail("remote listener address could not be verified");
    return {};
}

std::string reverse_holder_script(uint16_t port) {
    return "export PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH; P=" + std::to_string(port) +
           "; if command -v lsof >/dev/null 2>&1; then for pid in $(lsof -nP -a -iTCP:$P -sTCP:LISTEN -t 2>/dev/null "
           "| sort -u); do printf 'L %s %s\\n' \"$pid\" \"$(ps -o comm= -p \"$pid\" | tr -d ' ')\"; lsof -nP -a -p "
           "\"$pid\" -iTCP -sTCP:ESTABLISHED -Fn 2>/dev/null | sed -n \"s/^n/E $pid /p\"; done; elif command -v ss "
           ">/dev/null 2>&1; then for pid in $(ss -H -ltnp \"sport = :$P\" | grep -o 'pid=[0-9]*' | cut -d= -f2 | "
           "sort -u); do printf 'L %s %s\\n' \"$pid\" \"$(ps -o comm= -p \"$pid\" | tr -d ' ')\"; ss -H -tnp state "
           "established | grep \"pid=$pid,\" | awk -v p=\"$pid\" '{print \"E \" p \" \" $3 \"->\" $4}'; done; else "
           "exit 78; fi";
}

Result<ReverseHolder> classify_reverse_holder(std::string_view text, const std::vector<LocalLink>& links,
                                              std::optional<uint32_t> current_master_pid) {
    struct Listener {
        std::string command;
        uint32_t pid;
        std::vector<std::pair<std::string, uint16_t>> peers;
    };
    std::vector<Listener> listeners;
    for (auto line : text::lines(text)) {
        const auto words = text::words(line);
        if (words.size() < 2 || words[0].size() != 1) continue;
        auto pid = parse_unsigned<uint32_t>(words[1]);
        if (!pid) continue;
        if (words[0] == "L") {
            listeners.push_back({words.size() > 2 ? std::string(words[2]) : std::string(), *pid, {}});
        } else if (words[0] == "E") {
            if (words.size() < 3) continue;
            const size_t arrow = words[2].find("->");
            if (arrow == std::string_view::npos) continue;
            auto peer = split_addr(words[2].substr(arrow + 2));
            if (!peer) continue;
            for (auto& l : listeners) {
                if (l.pid == *pid) {
                    l.peers.push_back(*peer);
                    break;
                }
            }
        }
    }
    if (listeners.empty()) return fail("no listener found on the remote port");
    DeadSessions dead;
    for (const auto& l : listeners) {
        const bool sshd = l.command.size() == 4 ? l.command == "sshd" : l.command.find("sshd") != std::string::npos;
        if (!sshd)
            return fail("remote pid " + std::to_string(l.pid) + " (" + l.command + ") is not an sshd session");
        for (const auto& peer : l.peers) {
            for (const auto& link : links) {
                if (link.host == peer.first && link.port == peer.second) {
                    if (current_master_pid && *current_master_pid == link.pid) return ReverseHolder{CurrentGeneration{}};
                    return fail("remote sshd " + std::to_string(l.pid) + " belongs to live local pid " +
                                std::to_string(link.pid));
                }
            }
        }
        dead.pids.push_back(l.pid);
    }
    return ReverseHolder{std::move(dead)};
}

}  // namespace brek::forwarding
