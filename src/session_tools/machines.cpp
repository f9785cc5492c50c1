#include "session_tools/machines.h"

#include "base/env.h"
#include "base/hook.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"
#include "node_client/node_client.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brek::session_tools {

using json = nlohmann::json;

bool Caller::relayed() const { return origin_machine && machine::is_remote(*origin_machine); }

std::string machine_id_new(std::string_view text) {
    std::string t = text::trim(text);
    if (t.empty() || t == "local" || t == "host") return "local";
    return t;
}

std::optional<std::string> optional_machine(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return machine_id_new(t);
}

namespace {

std::optional<std::string> non_blank_text(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
}

// config.json of the application, parsed; the texts of the two failures.
Result<json> read_config() {
    auto dir = paths::app_support_dir();
    if (!dir) return fail(dir.error().message);
    const auto path = *dir / "config.json";
    auto text = paths::read_file(path);
    if (!text) return fail(fmt::format("failed to read config.json: {}", std::strerror(text.error())));
    auto parsed = brek::json::parse(*text);
    if (!parsed) return fail("failed to parse config.json: " + parsed.error().message);
    return std::move(*parsed);
}

const json* machine_entry(const json& config, std::string_view id) {
    const json* machines = brek::json::member(config, "machines");
    if (!machines || !machines->is_array()) return nullptr;
    for (const auto& m : *machines) {
        if (!m.is_object()) continue;
        if (auto mid = brek::json::text_member(m, "id"); mid && *mid == id) return &m;
    }
    return nullptr;
}

// A port is a non-negative whole number that fits in 16 bits; -1, 22.5 and 70000 are no port.
std::optional<uint16_t> port_of(const json& m) {
    const json* p = brek::json::member(m, "port");
    if (!p) return std::nullopt;
    if (p->is_number_unsigned() && p->get<uint64_t>() <= 65535) return static_cast<uint16_t>(p->get<uint64_t>());
    if (p->is_number_integer() && p->get<int64_t>() >= 0 && p->get<int64_t>() <= 65535)
        return static_cast<uint16_t>(p->get<int64_t>());
    return std::nullopt;
}

Hook<FleetServices> s_fleet;

}  // namespace

std::string delegate_machine(const json& arguments, const Caller& caller) {
    if (auto m = non_blank_text(arguments, "machine_id")) return machine_id_new(*m);
    if (caller.origin_machine && !caller.origin_machine->empty()) return machine_id_new(*caller.origin_machine);
    if (caller.session_id)
        if (auto row = session_log::load_session(*caller.session_id); row && *row) return machine_id_new((*row)->machine_id);
    return "local";
}

Result<tmux::Machine> resolve_machine_id(std::string_view machine_id) {
    if (machine::is_local(machine_id)) return tmux::Machine::local();
    const std::string home = BREK_TRY([]() -> Result<std::string> {
        auto h = env::value("HOME");
        if (!h) return fail("cannot determine home dir");
        return *h;
    }());
    json config = BREK_TRY(read_config());
    const json* machines = brek::json::member(config, "machines");
    if (!machines || !machines->is_array()) return fail("no machines in config");
    const json* m = machine_entry(config, machine_id);
    if (!m) return fail(fmt::format("unknown machine_id: '{}'", machine_id));
    if (brek::json::text_member(*m, "type") == "local") return tmux::Machine::local();
    auto host = brek::json::text_member(*m, "host");
    if (!host) return fail(fmt::format("machine '{}' has no host", machine_id));
    auto user = brek::json::text_member(*m, "user");
    if (!user) return fail(fmt::format("machine '{}' has no user", machine_id));

    node_client::MachineRecord rec;
    rec.id = std::string(machine_id);
    rec.label = brek::json::text_member(*m, "label").value_or("");
    rec.kind = "ssh";
    rec.host = *host;
    rec.user = *user;
    rec.port = port_of(*m);
    rec.identity_file = brek::json::text_member(*m, "identityFile");
    // "~/" names this computer's home, where ssh reads the key; "~user/key" is
    // left for ssh to refuse rather than guessed at.
    if (rec.identity_file && rec.identity_file->starts_with("~/"))
        rec.identity_file = home + "/" + rec.identity_file->substr(2);
    rec.route_hosts = machine::configured_route_hosts(*m);

    tmux::RemoteMachine r;
    r.host = rec.host;
    r.user = rec.user;
    r.port = rec.port;
    r.identity_file = rec.identity_file;
    r.machine_id = rec.id;
    r.route_hosts = rec.route_hosts;
    r.node_config = node_client::machine_config(rec);
    return tmux::Machine(std::move(r));
}

Result<tmux::Machine> resolve_machine(const json& arguments) {
    const json* v = brek::json::member(arguments, "machine_id");
    if (!v || !v->is_string()) return tmux::Machine::local();
    return resolve_machine_id(v->get_ref<const std::string&>());
}

std::string fleet_label(std::string_view machine_id) {
    auto config = read_config();
    if (!config) return std::string(machine_id);
    const json* m = machine_entry(*config, machine_id);
    if (!m) return std::string(machine_id);
    if (auto label = brek::json::text_member(*m, "label")) {
        std::string t = text::trim(*label);
        if (!t.empty()) return t;
    }
    return std::string(machine_id);
}

std::string format_unix_minute(double seconds) {
    const int64_t whole = static_cast<int64_t>(seconds);  // toward zero
    int64_t days = whole / 86400;
    int64_t rem = whole % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // Civil date from a day count (proleptic Gregorian), Howard Hinnant's algorithm.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t mo = mp < 10 ? mp + 3 : mp - 9;
    if (mo <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, mo, d, rem / 3600, (rem % 3600) / 60);
}

namespace {

// This computer's memory, swap and disk, read from /proc/meminfo and the home
// folder's file system; the level rules are those of the system watch.
std::optional<std::pair<std::string, bool>> default_local_level(std::string_view name) {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    uint64_t mem_total = 0, mem_avail = 0, swap_total = 0, swap_free = 0;
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
        std::getline(in, unit);
        if (key == "MemTotal:") mem_total = kb;
        else if (key == "MemAvailable:") mem_avail = kb;
        else if (key == "SwapTotal:") swap_total = kb;
        else if (key == "SwapFree:") swap_free = kb;
    }
    std::optional<uint64_t> disk_free;
    struct statvfs fs {};
    if (::statvfs(paths::home().c_str(), &fs) == 0) disk_free = uint64_t(fs.f_bavail) * fs.f_frsize;
    // Memory pressure as the kernel lets us see it: under 5% available is critical, under 10% a warning.
    const double avail_share = mem_total ? double(mem_avail) / double(mem_total) : 1.0;
    const uint64_t swap_used = swap_total - std::min(swap_free, swap_total);
    std::string level = "ok";
    if (avail_share < 0.05 || (disk_free && *disk_free < 5'000'000'000ull))
        level = "critical";
    else if (avail_share < 0.10 || (swap_total && swap_used * 4 > swap_total * 3) ||
             (disk_free && *disk_free < 10'000'000'000ull))
        level = "warn";
    auto gb = [](double bytes) { return bytes / 1e9; };
    std::string description = fmt::format("memory {:.1f} GB free of {:.1f} GB, swap {:.1f} of {:.1f} GB used",
                                          gb(mem_avail * 1024.0), gb(mem_total * 1024.0), gb(swap_used * 1024.0),
                                          gb(swap_total * 1024.0));
    if (disk_free) description += fmt::format(", disk {:.1f} GB free", gb(double(*disk_free)));
    return std::pair{fmt::format("{} is at {}: {}.", name, level, description), level == "ok"};
}

std::string default_self_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "this Mac";
}

FleetServices services() {
    FleetServices s;
    if (auto installed = s_fleet.get()) s = *installed;
    if (!s.self_name) s.self_name = default_self_name;
    if (!s.local_level) s.local_level = default_local_level;
    if (!s.sidebar_groups) s.sidebar_groups = [] { return json::array(); };
    if (!s.reading) s.reading = [] {
        json here = json::object();
        here["machine"] = self_name();
        if (auto level = local_level()) {
            here["level_line"] = level->first;
            here["ok"] = level->second;
        } else {
            here["level_line"] = nullptr;
        }
        return here;
    };
    return s;
}

bool has_level_line(std::string_view text) {
    for (auto line : text::lines(text))
        for (const char* mark : {" is at ok: ", " is at warn: ", " is at critical: ", " is at unknown"})
            if (line.find(mark) != std::string_view::npos) return true;
    return false;
}

}  // namespace

void set_fleet_services(FleetServices s) { s_fleet.set(std::move(s)); }
void detail::reset_fleet_services() { s_fleet.clear(); }

std::string self_name() { return services().self_name(); }

std::optional<std::pair<std::string, bool>> local_level() {
    auto s = services();
    return s.local_level(s.self_name());
}

json machine_reading() { return services().reading(); }

json fleet_sidebar() {
    auto s = services();
    json groups = s.sidebar_groups();
    json out = json::object();
    out["self"] = s.self_name();
    out["groups"] = groups.is_array() ? groups : json::array();
    out["unreadable"] = nullptr;
    return out;
}

std::string with_machine_note(std::string answer, const Caller& caller, std::string_view machine) {
    auto s = services();
    const bool relayed = caller.relayed();
    const std::string id = relayed ? std::string("local") : machine_id_new(machine);
    if (id != "local") {
        if (has_level_line(answer)) return answer;
        return answer + "\n" +
               fmt::format("{} is at unknown: its memory, swap and disk levels have not been reported to this Brek.",
                           fleet_label(id));
    }
    auto level = s.local_level(s.self_name());
    if (!level) return answer;
    if (!relayed && level->second) return answer;
    return answer + "\n" + level->first;
}

}  // namespace brek::session_tools
