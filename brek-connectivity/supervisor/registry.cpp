// The supervisor's configured machines: the registry, the bound configuration
// source, the machine cache, learned routes, health reports and host identities.
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Reads an open descriptor up to `limit` bytes; a read error gives its errno.
std::expected<std::string, int> read_fd(int fd, uint64_t limit) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string routes_json(const std::map<std::string, LearnedRoutes>& routes) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, record] : routes) {
        if (!first) out.push_back(',');
        first = false;
        brek::json::append_string(out, id);
        out += ":[";
        for (size_t i = 0; i < record.routes.size(); ++i) {
            if (i) out.push_back(',');
            out += to_compact_json(record.routes[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

}  // namespace

// ---- files ---------------------------------------------------------------

Result<std::vector<MachineConfig>> read_machine_cache(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::vector<MachineConfig>{};
        return fail(system_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigBytes || st.st_uid != ::geteuid())
        return fail("invalid machine cache type, size or owner");
    auto text = read_fd(fd.get(), kMaxConfigBytes + 1);
    if (!text) return fail(system_text(text.error()));
    if (text->size() > kMaxConfigBytes) return fail("machine cache exceeded size limit");
    auto value = brek::json::parse_strict(*text);
    if (!value) return fail("invalid persisted configuration: " + value.error().message);
    if (!value->is_array()) return fail("invalid persisted configuration: expected an array of machine configurations");
    std::vector<MachineConfig> configs;
    for (const auto& item : *value) {
        auto c = machine_config_from_json(item);
        if (!c) return fail("invalid persisted configuration: " + c.error().message);
        configs.push_back(std::move(*c));
    }
    if (configs.size() > kMaxMachines) return fail("machine cache inventory limit exceeded");
    std::set<std::string> seen;
    for (const auto& c : configs) {
        BREK_TRY_VOID(MachineConfig::validate(c));
        if (!seen.insert(c.id).second) return fail("duplicate machine cache ID");
    }
    return configs;
}

std::map<std::string, LearnedRoutes> read_learned_routes(const fs::path& path) {
    std::map<std::string, LearnedRoutes> out;
    auto text = brek::paths::read_file(path);
    if (!text) return out;
    auto parsed_text = brek::json::parse(*text);
    if (!parsed_text) return out;
    const json& value = *parsed_text;
    if (!value.is_object()) return out;
    std::map<std::string, LearnedRoutes> parsed;
    for (const auto& [id, list] : value.items()) {
        if (!list.is_array()) return out;
        LearnedRoutes record;
        for (const auto& item : list) {
            auto e = endpoint_from_json(item);
            if (!e) return out;  // not an array of endpoints: the whole file is ignored
            if (record.routes.size() < 4 && valid_endpoint(*e)) record.routes.push_back(std::move(*e));
        }
        parsed[id] = std::move(record);
    }
    return parsed;
}

Result<void> Supervisor::write_machine_cache(const std::vector<MachineConfig>& configs) {
    return brek::paths::write_atomic(m_state_dir / "machines.json", to_compact_json(configs));
}

// ---- registry ------------------------------------------------------------

Result<std::string> Supervisor::configure(MachineConfig config) {
    BREK_TRY_VOID(MachineConfig::validate(config));
    const std::string revision = MachineConfig::revision(config);
    std::shared_ptr<Machine> replaced;  // released after every lock
    std::lock_guard config_lock(m_config_lock);
    {
        std::lock_guard source_lock(m_source_lock);
        if (m_source) return fail("edit the bound configuration source; per-client configuration is disabled");
    }
    std::lock_guard registry(m_registry_lock);
    auto& machines = m_inventory.machines;
    auto it = machines.find(config.id);
    if (it != machines.end() && it->second->config == config) return revision;
    if (it == machines.end() && machines.size() > kMaxMachines - 1) return fail("machine configuration limit reached");
    std::vector<MachineConfig> cache;
    for (const auto& [id, m] : machines) {
        if (id != config.id) cache.push_back(m->config);
    }
    cache.push_back(config);
    std::stable_sort(cache.begin(), cache.end(),
                     [](const MachineConfig& a, const MachineConfig& b) { return a.id < b.id; });
    BREK_TRY_VOID(write_machine_cache(cache));
    if (it != machines.end()) replaced = std::move(it->second);
    const std::string id = config.id;
    machines[id] = std::make_shared<Machine>(std::move(config));
    return revision;
}

Result<std::shared_ptr<Machine>> Supervisor::machine(std::string_view id) {
    if (id.empty() || id.size() > kMaxMachineIdBytes) return fail("invalid machine ID");
    std::lock_guard registry(m_registry_lock);
    if (auto r = m_inventory.rejected.find(std::string(id)); r != m_inventory.rejected.end())
        return fail("machine '" + std::string(id) + "' configuration invalid: " + r->second);
    if (auto it = m_inventory.machines.find(std::string(id)); it != m_inventory.machines.end()) return it->second;
    return fail("unknown machine '" + std::string(id) + "'");
}

Result<std::shared_ptr<Machine>> Supervisor::retained_machine(std::string_view id) {
    if (id.empty() || id.size() > kMaxMachineIdBytes) return fail("invalid machine ID");
    std::lock_guard registry(m_registry_lock);
    if (auto it = m_inventory.machines.find(std::string(id)); it != m_inventory.machines.end()) return it->second;
    return fail("unknown machine '" + std::string(id) + "'");
}

Result<MachineConfig> Supervisor::configuration(std::string_view id) {
    auto m = BREK_TRY(machine(id));
    return m->config;
}

std::vector<ConfigurationIssue> Supervisor::configuration_issues() {
    std::lock_guard registry(m_registry_lock);
    return m_inventory.issues;
}

std::optional<std::string> Supervisor::configuration_cache_error() {
    std::lock_guard registry(m_registry_lock);
    return m_inventory.cache_error;
}

// ---- configuration source ------------------------------------------------

Result<void> Supervisor::bind_source(const fs::path& path, const fs::path& home) {
    if (!path.is_absolute() || !home.is_absolute())
        return fail("configuration path and controller home must be absolute");
    {
        std::lock_guard config_lock(m_config_lock);
        std::lock_guard source_lock(m_source_lock);
        if (!m_source) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return fail(system_text(errno));
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                return fail("configuration source must be an owned file");
            std::string text = "{\"path\":";
            brek::json::append_string(text, path.string());
            text += ",\"home\":";
            brek::json::append_string(text, home.string());
            text += "}";
            BREK_TRY_VOID(brek::paths::write_atomic(m_state_dir / "source.json", text));
            m_source = ConfigurationSource{std::nullopt, path, home};
        } else if (!(m_source->path == path) || m_source->home.string() != home.string()) {
            return fail("service is already bound to another configuration source");
        }
    }
    return refresh_source();
}

Result<void> Supervisor::refresh_source() {
    std::map<std::string, std::shared_ptr<Machine>> old;  // released after every lock
    std::lock_guard config_lock(m_config_lock);
    std::lock_guard source_lock(m_source_lock);
    if (!m_source) return {};
    UniqueFd fd(::open(m_source->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(system_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigBytes || st.st_uid != ::geteuid())
        return fail("invalid configuration source type, size or owner");
    const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const SourceFingerprint fingerprint{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                        static_cast<uint64_t>(st.st_size),
                                        mtime_ns > 0 ? static_cast<uint64_t>(mtime_ns) : 0,
                                        int64_t(st.st_ctim.tv_sec), int64_t(st.st_ctim.tv_nsec)};
    if (m_source->fingerprint && *m_source->fingerprint == fingerprint) return {};
    auto text = read_fd(fd.get(), kMaxConfigBytes + 1);
    if (!text) return fail(system_text(text.error()));
    if (text->size() > kMaxConfigBytes) return fail("configuration source exceeded size limit while reading");
    const json value = BREK_TRY(brek::json::parse(*text));
    const auto machines_it = value.is_object() ? value.find("machines") : value.end();
    if (!value.is_object() || machines_it == value.end() || !machines_it->is_array())
        return fail("configuration has no machines array");
    const json& items = *machines_it;
    if (items.size() > kMaxMachines) return fail("machine configuration limit reached");

    auto usable_id = [](const json& item) -> std::optional<std::string> {
        if (!item.is_object()) return std::nullopt;
        auto it = item.find("id");
        if (it == item.end() || !it->is_string()) return std::nullopt;
        auto id = it->get<std::string>();
        if (!valid_machine_id(id)) return std::nullopt;
        return id;
    };
    std::map<std::string, size_t> counts;
    for (const auto& item : items) {
        if (auto id = usable_id(item)) ++counts[*id];
    }
    std::vector<MachineConfig> accepted;
    std::vector<ConfigurationIssue> issues;
    std::map<std::string, std::string> rejected;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto id = usable_id(items[i]);
        std::string reason;
        if (id && counts[*id] > 1) {
            reason = "duplicate machine ID in configuration";
        } else if (auto c = MachineConfig::from_brek(items[i], m_source->home.string())) {
            accepted.push_back(std::move(*c));
            continue;
        } else {
            reason = c.error().message;
        }
        issues.push_back(ConfigurationIssue{i, id, reason});
        if (id) rejected[*id] = reason;
    }
    std::optional<std::string> cache_error;
    if (auto w = write_machine_cache(accepted); !w) cache_error = w.error().message;

    std::lock_guard registry(m_registry_lock);
    std::map<std::string, std::shared_ptr<Machine>> next;
    for (auto& c : accepted) {
        auto it = m_inventory.machines.find(c.id);
        if (it != m_inventory.machines.end() && it->second->config == c) {
            next[c.id] = it->second;
        } else {
            const std::string id = c.id;
            next[id] = std::make_shared<Machine>(std::move(c));
        }
    }
    for (const auto& [id, reason] : rejected) {
        if (auto it = m_inventory.machines.find(id); it != m_inventory.machines.end()) next[id] = it->second;
    }
    old = std::move(m_inventory.machines);
    m_inventory.machines = std::move(next);
    m_inventory.rejected = std::move(rejected);
    m_inventory.issues = std::move(issues);
    m_inventory.cache_error = std::move(cache_error);
    m_source->fingerprint = fingerprint;
    return {};
}

void Supervisor::remember_route(const MachineConfig& config, const Endpoint& endpoint) {
    if (std::find(config.endpoints.begin(), config.endpoints.end(), endpoint) != config.endpoints.end()) return;
    std::map<std::string, LearnedRoutes> copy;
    {
        std::lock_guard lock(m_routes_lock);
        auto& routes = m_routes[config.id].routes;
        std::erase(routes, endpoint);
        routes.insert(routes.begin(), endpoint);
        if (routes.size() > 4) routes.resize(4);
        copy = m_routes;
    }
    // The learned routes only speed up the next connection: a failed save costs
    // that and nothing else, so it is told, not passed up.
    if (auto saved = brek::paths::write_atomic(m_state_dir / "routes.json", routes_json(copy)); !saved)
        log::warn("brek::supervisor", "supervisor: could not save learned routes: {}", saved.error().message);
}

std::optional<LearnedRoutes> Supervisor::learned_routes(std::string_view id) {
    std::lock_guard lock(m_routes_lock);
    auto it = m_routes.find(std::string(id));
    if (it == m_routes.end()) return std::nullopt;
    return it->second;
}

// ---- health --------------------------------------------------------------

std::vector<MachineStatus> Supervisor::status() {
    std::vector<std::pair<std::shared_ptr<Machine>, std::optional<std::string>>> machines;
    {
        std::lock_guard registry(m_registry_lock);
        for (const auto& [id, m] : m_inventory.machines) {
            std::optional<std::string> issue;
            if (auto r = m_inventory.rejected.find(id); r != m_inventory.rejected.end()) issue = r->second;
            machines.emplace_back(m, issue);
        }
    }
    std::vector<MachineStatus> out;
    for (const auto& [m, issue] : machines) {
        std::shared_ptr<Master> master;
        {
            std::unique_lock lock(m->connection, std::try_to_lock);
            if (lock.owns_lock()) master = m->master;
        }
        MachineStatus s;
        s.machine_id = m->config.id;
        s.revision = m->revision;
        const auto age = master ? master->verified_age() : std::nullopt;
        const bool verified = age.has_value();
        const auto age_value = age.value_or(Clock::duration::zero());
        if (verified)
            s.verified_age_ms =
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age_value).count());
        s.configuration_valid = !issue;
        if (issue) {
            s.ssh_ready = false;
        } else if (m->config.local) {
            s.ssh_ready = true;
        } else {
            s.ssh_ready = verified && std::chrono::duration_cast<std::chrono::seconds>(age_value).count() <= 4 &&
                          master->alive();
        }
        s.last_error = issue ? issue : m->last_failure();
        s.identity_pinned = m->config.local || m_identity_store.get(m->config.id).has_value();
        s.failure_kind = m->health().kind;
        const auto wait = m->retry_after();
        s.retry_after_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> Supervisor::heal_machine_ids() {
    std::vector<std::shared_ptr<Machine>> machines;
    {
        std::lock_guard registry(m_registry_lock);
        for (const auto& [id, m] : m_inventory.machines) machines.push_back(m);
    }
    std::vector<std::string> out;
    for (const auto& m : machines) {
        if (m->config.local) continue;
        const auto requested = m->last_requested();
        if (!requested || std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *requested).count() > 1799)
            continue;
        if (m->retry_after() > Clock::duration::zero()) continue;
        bool needs = true;
        {
            std::unique_lock lock(m->connection, std::try_to_lock);
            if (lock.owns_lock() && m->master && m->master->alive()) {
                struct stat st {};
                needs = ::lstat(m->master->control_path.c_str(), &st) != 0;
            }
        }
        if (needs) out.push_back(m->config.id);
    }
    return out;
}

// ---- host identities -----------------------------------------------------

Result<ssh_identity::HostIdentity> Supervisor::enroll_ssh_identity(std::string_view id,
                                                                   std::string_view expected_revision,
                                                                   const std::vector<std::string>& keys,
                                                                   std::string_view source,
                                                                   process::Deadline deadline) {
    static const std::atomic<bool> never{false};
    auto lock = BREK_TRY(bounded_lock(m_config_lock, deadline, never));
    auto m = BREK_TRY(machine(id));
    if (m->config.local) return fail("local execution does not use an SSH identity");
    if (m->revision != expected_revision) return fail("machine configuration changed before identity enrollment");
    return m_identity_store.enroll(id, keys, source);
}

Result<ssh_identity::HostIdentity> Supervisor::import_ssh_identity(std::string_view id,
                                                                   std::string_view expected_revision,
                                                                   const Endpoint& anchor,
                                                                   process::Deadline deadline) {
    static const std::atomic<bool> never{false};
    auto m = BREK_TRY(machine(id));
    const auto& c = m->config;
    if (std::find(c.endpoints.begin(), c.endpoints.end(), anchor) == c.endpoints.end())
        return fail("identity anchor is not a configured endpoint");
    if (m->revision != expected_revision) return fail("machine configuration changed before identity import");
    if (!c.known_hosts) return fail("no legacy known_hosts file configured");
    const std::string lookup = c.host_key_alias ? *c.host_key_alias
                               : anchor.port == 22 ? anchor.host
                                                   : "[" + anchor.host + "]:" + std::to_string(anchor.port);
    process::Command keygen("/usr/bin/ssh-keygen");
    keygen.add_args({"-F", lookup, "-f", *c.known_hosts});
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(keygen)));
    auto out = process::run_cancellable(wrapped.command, "", deadline, 262144, never);
    wrapped.pair.reset();
    if (!out) return fail(out.error().text());
    if (!out->success()) return fail("no existing trusted key for this exact identity anchor");
    auto keys = BREK_TRY(ssh_identity::parse_known_hosts_matches(brek::text::utf8_lossy(out->stdout_bytes)));
    const std::string source = "known_hosts:" + *c.known_hosts + ":" + lookup;
    return enroll_ssh_identity(id, expected_revision, keys, source, deadline);
}

}  // namespace brek::supervisor
