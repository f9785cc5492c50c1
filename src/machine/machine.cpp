#include "machine/machine.h"

#include "base/env.h"
#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "session_db/session_db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace brek::machine {
namespace {

constexpr std::string_view kTarget = "brek_core::machine";

using nlohmann::json;

// Length of the White_Space character starting at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && i + 1 < s.size()) {
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
        return 0;
    }
    if (i + 2 >= s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // OGHAM SPACE MARK
    if (b0 == 0xE2 && b1 == 0x80) {
        if (b2 >= 0x80 && b2 <= 0x8A) return 3;                // EN QUAD .. HAIR SPACE
        if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // LINE/PARAGRAPH SEP, NARROW NBSP
        return 0;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // IDEOGRAPHIC SPACE
    return 0;
}

// Start of the White_Space character that ends at s[end - 1], or end.
size_t white_space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        const size_t start = end - len;
        if (white_space_at(s, start) == len) return start;
    }
    return end;
}

// The "machines" array of config.json: nothing when there is no readable file,
// an error when the file is not JSON, null JSON when "machines" is not an array.
Result<std::optional<json>> read_machines() {
    auto dir = paths::app_support_dir();
    if (!dir) return std::optional<json>{};
    const auto path = *dir / "config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::optional<json>{};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::optional<json>{};
    auto parsed = brek::json::parse(text.str());
    if (!parsed) return fail(fmt::format("{} is not valid JSON: {}", path.string(), parsed.error().message));
    json doc = std::move(*parsed);
    if (!doc.is_object()) return std::optional<json>{json()};
    auto it = doc.find("machines");
    if (it == doc.end() || !it->is_array()) return std::optional<json>{json()};
    return std::optional<json>{*it};
}

using brek::json::text_member;

std::optional<int64_t> port_member(const json& obj) {
    auto it = obj.find("port");
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        if (v < 0) return std::nullopt;
        return v;
    }
    // The application reads a whole number written as 22.0 as 22; the two
    // readers of config.json must agree.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (v >= 0 && v < 9.0e18 && v == std::floor(v)) return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

std::mutex s_cache_mutex;
std::map<std::string, std::string, std::less<>> s_home_cache;

Hook<RemoteHomeLookup> s_remote_lookup;

std::atomic<bool> s_warm_started{false};

std::optional<std::string> cached_home(const std::string& id) {
    std::lock_guard lock(s_cache_mutex);
    auto it = s_home_cache.find(id);
    if (it == s_home_cache.end()) return std::nullopt;
    return it->second;
}

void cache_home(const std::string& id, const std::string& home) {
    std::lock_guard lock(s_cache_mutex);
    s_home_cache[id] = home;
}

std::optional<std::string> ask_remote_home(const MachineId& id) {
    auto lookup = s_remote_lookup.get();
    if (!lookup) return std::nullopt;
    return (*lookup)(id);
}

}  // namespace

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t start = white_space_before(text, end);
        if (start == end || start < begin) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_local(std::string_view name) {
    const auto t = trim(name);
    return t.empty() || t == "local" || t == "host";
}

bool is_remote(std::string_view name) {
    return !is_local(name);
}

std::string_view canonical(std::string_view name) {
    return is_local(name) ? std::string_view("local") : trim(name);
}

std::string machine_id_new(std::string_view name) {
    return std::string(canonical(name));
}

std::vector<std::string> configured_ids() {
    std::vector<std::string> ids;
    auto machines = read_machines();
    if (!machines || !*machines || !(*machines)->is_array()) return ids;
    for (const auto& m : **machines) {
        if (!m.is_object()) continue;
        if (auto id = text_member(m, "id")) ids.emplace_back(trim(*id));
    }
    return ids;
}

bool is_peer_among(std::string_view name, const std::vector<std::string>& configured) {
    const auto t = trim(name);
    if (is_local(t) || configured.empty()) return false;
    for (const auto& c : configured)
        if (c == t) return false;
    return true;
}

bool is_peer(std::string_view name) {
    return is_peer_among(name, configured_ids());
}

Result<size_t> seed_machines_from_config(sql::Connection& conn) {
    auto machines = BREK_TRY(read_machines());
    if (!machines || !machines->is_array()) return size_t{0};

    // A key removed from a record is cleared in the table; the stored home path
    // and the creation time are never touched here.
    static constexpr std::string_view kUpdate =
        "UPDATE cs_machines SET label = ?2, kind = ?3, host = ?4, ssh_user = ?5,\n"
        "                                    port = ?6, identity_file = ?7, updated_at = strftime('%s','now')\n"
        "             WHERE id = ?1";

    size_t written = 0;
    for (const auto& m : *machines) {
        if (!m.is_object()) continue;
        const auto raw_id = text_member(m, "id");
        if (!raw_id) continue;
        const auto id = MachineId::from_name(*raw_id);
        const std::string label = text_member(m, "label").value_or(id.str());
        const std::string kind = id.is_local() ? "local" : "ssh";
        BREK_TRY(conn.execute("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES (?1, ?2, ?3)", id.str(),
                              label, kind));
        BREK_TRY(conn.execute(kUpdate, id.str(), label, kind, text_member(m, "host"), text_member(m, "user"),
                              port_member(m), text_member(m, "identityFile")));
        ++written;
    }
    return written;
}

Result<size_t> sync_config_to_db() {
    auto conn = BREK_TRY(session_db::memory_db());
    return seed_machines_from_config(conn);
}

std::optional<std::string> stored_home(sql::Connection& conn, std::string_view id) {
    auto home = conn.query_text(
        "SELECT home_path FROM cs_machines WHERE id = ?1 AND home_path IS NOT NULL AND home_path != ''", id);
    if (!home || !*home) return std::nullopt;
    if ((*home)->empty() || (**home)[0] != '/') return std::nullopt;
    return **home;
}

void set_remote_home_lookup(RemoteHomeLookup lookup) {
    s_remote_lookup.set(std::move(lookup));
}

std::optional<std::string> home_dir(std::string_view machine) {
    if (is_local(machine)) return env::value("HOME");

    const auto id = MachineId::from_name(machine);
    if (auto cached = cached_home(id.str())) return cached;

    if (auto ro = session_db::shared_ro()) {
        if (auto stored = stored_home(*ro, id.str())) {
            cache_home(id.str(), *stored);
            return stored;
        }
    }

    auto answer = ask_remote_home(id);
    if (!answer) return std::nullopt;
    const std::string home(trim(*answer));
    // A shell that did not expand $HOME, or an error text, must not be cached:
    // the next call asks again.
    if (home.empty() || home[0] != '/') return std::nullopt;
    cache_home(id.str(), home);
    if (auto rw = session_db::memory_db()) {
        if (auto r =
                rw->execute("UPDATE cs_machines SET home_path = ?2, updated_at = strftime('%s','now') WHERE id = ?1",
                            id.str(), home);
            !r)
            log::debug(kTarget, "machine: storing home of {} failed: {}", id.str(), r.error().message);
    }
    return home;
}

void warm_homes_pass(sql::Connection& conn) {
    std::vector<std::string> ids;
    if (auto stmt = conn.prepare("SELECT id FROM cs_machines WHERE kind != 'local'")) {
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) break;
            ids.push_back(stmt->text(0));
        }
    }
    for (const auto& id : ids) {
        if (stored_home(conn, id)) continue;
        (void)home_dir(id);
    }
}

void warm_homes() {
    if (s_warm_started.exchange(true)) return;
    auto started = thread::spawn_detached("machine-home-warm", [] {
        auto conn = session_db::memory_db();
        if (!conn) return;
        warm_homes_pass(*conn);
    });
    if (!started) {
        log::warn(kTarget, "machine: cannot start home warm-up: {}", started.error().message);
        s_warm_started.store(false);
    }
}

std::string expand_home(std::string_view machine, std::string_view path) {
    const std::string trimmed(trim(path));
    if (trimmed.empty()) return trimmed;
    const bool bare = trimmed == "~";
    if (!bare && !trimmed.starts_with("~/")) return trimmed;
    auto home = home_dir(machine);
    if (!home) return trimmed;
    std::string base = *home;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (bare || trimmed.size() == 2) return base.empty() ? std::string("/") : base;
    return base + "/" + trimmed.substr(2);
}

void detail::reset_for_tests() {
    {
        std::lock_guard lock(s_cache_mutex);
        s_home_cache.clear();
    }
    set_remote_home_lookup({});
}

std::vector<std::string> configured_route_hosts(const nlohmann::json& record) {
    std::vector<std::string> out;
    if (!record.is_object()) return out;
    const std::string primary = text::ascii_lower(brek::json::text_member(record, "host").value_or(""));
    std::vector<std::string> seen;
    auto offer = [&](const nlohmann::json& value) {
        if (!value.is_string()) return;
        std::string host(trim(value.get_ref<const std::string&>()));
        std::string lower = text::ascii_lower(host);
        if (host.empty() || lower == primary || std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
        seen.push_back(lower);
        out.push_back(std::move(host));
    };
    if (auto alt = record.find("alternateHosts"); alt != record.end() && alt->is_array())
        for (const auto& h : *alt) offer(h);
    if (auto transports = record.find("transports"); transports != record.end() && transports->is_array())
        for (const auto& t : *transports)
            if (t.is_object())
                if (auto h = t.find("host"); h != t.end()) offer(*h);
    return out;
}

}  // namespace brek::machine
