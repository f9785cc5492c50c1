#include "hub/hub.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "world/world.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace brek::hub {
namespace {

constexpr std::string_view kLog = "brek_core::hub";
// A clock this far ahead of ours is a mistake, not a newer choice.
constexpr double kMaxAheadMs = 10 * 60 * 1000;

std::mutex s_lock;
std::mutex s_names_mutex;
std::optional<std::vector<std::string>> s_names;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Pretty-printed with two spaces, members in order, no final line end.
std::string render(const HubRecord& r) { return to_json(r).dump(2); }

// The host name Avahi announces: its configured host-name, else the system's.
std::optional<std::string> avahi_host_name() {
    std::ifstream conf("/etc/avahi/avahi-daemon.conf");
    std::string line;
    bool server = false;
    while (std::getline(conf, line)) {
        std::string t = text::trim(line);
        if (t.starts_with("[")) server = t == "[server]";
        if (server && t.starts_with("host-name")) {
            auto eq = t.find('=');
            if (eq == std::string::npos) continue;
            std::string v = text::trim(t.substr(eq + 1));
            if (!v.empty()) return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string> system_host_name() {
    char buf[257] = {};
    if (::gethostname(buf, 256) != 0) return std::nullopt;
    std::string v = text::trim(std::string(buf, ::strnlen(buf, 256)));
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

nlohmann::ordered_json to_json(const HubRecord& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["host"] = r.host;
    j["hosts"] = r.hosts;
    j["set_at_ms"] = r.set_at_ms;
    j["set_by"] = r.set_by;
    return j;
}

std::optional<std::filesystem::path> path() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".brek" / "hub.json";
}

std::optional<HubRecord> load(const std::filesystem::path& file) {
    auto bytes = paths::read_file(file, 1 << 20);
    if (!bytes) return std::nullopt;
    // parse() refuses anything after the object but white space.
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto host = j.find("host");
    auto at = j.find("set_at_ms");
    if (host == j.end() || !host->is_string() || at == j.end() || !at->is_number()) return std::nullopt;
    HubRecord r;
    r.host = host->get<std::string>();
    r.set_at_ms = at->get<double>();
    if (auto hosts = j.find("hosts"); hosts != j.end()) {
        if (!hosts->is_array()) return std::nullopt;
        for (const auto& h : *hosts) {
            if (!h.is_string()) return std::nullopt;
            r.hosts.push_back(h.get<std::string>());
        }
    }
    if (auto by = j.find("set_by"); by != j.end()) {
        if (!by->is_string()) return std::nullopt;
        r.set_by = by->get<std::string>();
    }
    return r;
}

std::optional<HubRecord> current() {
    auto p = path();
    return p ? load(*p) : std::nullopt;
}

nlohmann::ordered_json current_json() {
    auto r = current();
    return r ? to_json(*r) : nlohmann::ordered_json();
}

bool accept(HubRecord record) {
    auto p = path();
    if (!p) return false;
    if (!std::isfinite(record.set_at_ms) || text::trim(record.host).empty()) return false;
    if (record.set_at_ms > double(time::unix_now_ms()) + kMaxAheadMs) {
        log::warn(kLog, "hub: refused {} as the hub (set by {}): dated {:.0f} s ahead of this clock", record.host,
                  record.set_by, (record.set_at_ms - double(time::unix_now_ms())) / 1000.0);
        return false;
    }
    {
        std::lock_guard lock(s_lock);
        if (auto stored = load(*p); stored && stored->set_at_ms >= record.set_at_ms) return false;
        auto dir = paths::ensure_private_dir(p->parent_path(), 0700);
        auto written = dir ? paths::write_atomic(*p, render(record), 0600) : dir;
        if (!written) {
            log::warn(kLog, "hub: could not save {}: {}", p->string(), written.error().message);
            return false;
        }
        log::info(kLog, "hub: {} is the hub (set by {})", record.host, record.set_by);
    }
    world::emit("hub_changed", nlohmann::json{{"hub", nlohmann::json::parse(to_json(record).dump())}});
    return true;
}

const std::vector<std::string>& own_names() {
    std::lock_guard lock(s_names_mutex);
    if (!s_names) {
        std::vector<std::string> names;
        auto first = avahi_host_name();
        if (!first) first = system_host_name();
        if (first) names.push_back(*first);
        if (auto sys = system_host_name(); sys && (!first || *sys != *first)) names.push_back(*sys);
        s_names = std::move(names);
    }
    return *s_names;
}

std::optional<std::string> own_name() {
    const auto& names = own_names();
    return names.empty() ? std::nullopt : std::optional(names.front());
}

std::string bare_name(std::string_view name) {
    std::string t = lower(text::trim(name));
    if (!t.empty() && t.back() == '.') t.pop_back();
    bool address = std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':'; });
    if (address) return t;
    return t.substr(0, t.find('.'));
}

bool names_machine(const HubRecord& record, const std::vector<std::string>& names) {
    std::vector<std::string> own{bare_name(record.host)};
    for (const auto& h : record.hosts) own.push_back(bare_name(h));
    for (const auto& n : names) {
        std::string b = bare_name(n);
        if (b.empty()) continue;
        if (std::find(own.begin(), own.end(), b) != own.end()) return true;
    }
    return false;
}

bool leaves_to_hub(const remote_machine::RemoteMachine& machine) {
    std::vector<std::string> names;
    if (machine.machine_id) names.push_back(*machine.machine_id);
    names.push_back(machine.host);
    for (const auto& h : machine.route_hosts) names.push_back(h);
    auto record = current();
    if (!record) return false;
    if (names_machine(*record, own_names())) return false;
    return names_machine(*record, names);
}

namespace detail {
void set_own_names(std::vector<std::string> names) {
    std::lock_guard lock(s_names_mutex);
    s_names = std::move(names);
}
void forget_own_names() {
    std::lock_guard lock(s_names_mutex);
    s_names.reset();
}
}  // namespace detail

}  // namespace brek::hub
