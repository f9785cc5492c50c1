#include "ipc/wire.h"

#include "base/json.h"
#include "base/text.h"
#include "digest.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>

namespace brek::wire {

using nlohmann::json;
namespace json_text = brek::json;

namespace {

// Decodes one code point; an invalid sequence yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return char32_t(((b0 & 0x1F) << 6) | c1);
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                i += 3;
                return cp;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                i += 4;
                return cp;
            }
        }
    }
    i += 1;
    return 0xFFFD;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <typename Pred>
bool any_code_point(std::string_view s, Pred pred) {
    for (size_t i = 0; i < s.size();) {
        if (pred(next_code_point(s, i))) return true;
    }
    return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void append_optional(std::string& out, const std::optional<std::string>& v) {
    if (v) {
        json_text::append_string(out, *v);
    } else {
        out += "null";
    }
}

}  // namespace

bool has_space_or_control(std::string_view text) {
    return any_code_point(text, [](char32_t c) { return is_white_space(c) || is_control(c); });
}

bool has_control(std::string_view text) { return any_code_point(text, is_control); }

bool valid_machine_id(std::string_view id) {
    return !id.empty() && id.size() <= kMaxMachineIdBytes && !has_space_or_control(id);
}

std::string Endpoint::display() const { return host + ":" + std::to_string(port); }

bool valid_endpoint(const Endpoint& e) {
    return !e.host.empty() && e.host.size() <= 253 && e.host[0] != '-' && !has_space_or_control(e.host) &&
           e.port != 0;
}

std::string ssh_option_path(std::string_view path) {
    std::string step1;
    for (char c : path) {
        if (c == '%')
            step1 += "%%";
        else
            step1.push_back(c);
    }
    std::string out = "\"";
    for (char c : step1) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string to_compact_json(const Endpoint& e) {
    std::string out = "{\"host\":";
    json_text::append_string(out, e.host);
    out += ",\"port\":" + std::to_string(e.port) + "}";
    return out;
}

std::string to_compact_json(const MachineConfig& c) {
    std::string out = "{\"id\":";
    json_text::append_string(out, c.id);
    out += ",\"local\":";
    out += c.local ? "true" : "false";
    out += ",\"user\":";
    json_text::append_string(out, c.user);
    out += ",\"endpoints\":[";
    for (size_t i = 0; i < c.endpoints.size(); ++i) {
        if (i) out.push_back(',');
        out += to_compact_json(c.endpoints[i]);
    }
    out += "],\"identity_file\":";
    append_optional(out, c.identity_file);
    out += ",\"known_hosts\":";
    append_optional(out, c.known_hosts);
    out += ",\"host_key_alias\":";
    append_optional(out, c.host_key_alias);
    out += ",\"machine_uuid\":";
    json_text::append_string(out, c.machine_uuid);
    out.push_back('}');
    return out;
}

std::string to_compact_json(const std::vector<MachineConfig>& configs) {
    std::string out = "[";
    for (size_t i = 0; i < configs.size(); ++i) {
        if (i) out.push_back(',');
        out += to_compact_json(configs[i]);
    }
    out.push_back(']');
    return out;
}

json to_json_value(const Endpoint& e) { return json{{"host", e.host}, {"port", e.port}}; }

Result<Endpoint> endpoint_from_json(const json& v) {
    if (!v.is_object()) return fail("endpoint must be an object");
    auto host = v.find("host");
    auto port = v.find("port");
    if (host == v.end() || !host->is_string()) return fail("endpoint host missing or not a string");
    if (port == v.end() || !port->is_number_unsigned() || port->get<uint64_t>() > 65535)
        return fail("endpoint port missing or not a 16-bit number");
    return Endpoint{host->get<std::string>(), static_cast<uint16_t>(port->get<uint64_t>())};
}

Result<MachineConfig> machine_config_from_json(const json& v) {
    if (!v.is_object()) return fail("machine configuration must be an object");
    MachineConfig c;
    auto id = v.find("id");
    if (id == v.end() || !id->is_string()) return fail("machine configuration requires a string id");
    c.id = id->get<std::string>();
    if (auto it = v.find("local"); it != v.end()) {
        if (!it->is_boolean()) return fail("machine configuration local must be a boolean");
        c.local = it->get<bool>();
    }
    if (auto it = v.find("user"); it != v.end()) {
        if (!it->is_string()) return fail("machine configuration user must be a string");
        c.user = it->get<std::string>();
    }
    if (auto it = v.find("endpoints"); it != v.end()) {
        if (!it->is_array()) return fail("machine configuration endpoints must be an array");
        for (const auto& e : *it) c.endpoints.push_back(BREK_TRY(endpoint_from_json(e)));
    }
    for (auto [key, field] : {std::pair{"identity_file", &c.identity_file}, std::pair{"known_hosts", &c.known_hosts},
                              std::pair{"host_key_alias", &c.host_key_alias}}) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) continue;
        if (!it->is_string()) return fail(std::string("machine configuration ") + key + " must be a string or null");
        *field = it->get<std::string>();
    }
    if (auto it = v.find("machine_uuid"); it != v.end()) {
        if (!it->is_string()) return fail("machine configuration machine_uuid must be a string");
        c.machine_uuid = it->get<std::string>();
    }
    return c;
}

json ConfigurationIssue::to_json() const {
    json out = json::object();
    out["machine_id"] = machine_id ? json(*machine_id) : json(nullptr);
    out["reason"] = reason;
    out["source_index"] = source_index;
    return out;
}

Result<void> MachineConfig::validate(const MachineConfig& c) {
    if (!valid_machine_id(c.id)) return fail("machine ID must contain 1..128 bytes");
    if ((c.id == "host" || c.id == "local") && !c.local) return fail("reserved local identity cannot target SSH");
    if (!c.local && (c.user.empty() || c.endpoints.empty())) return fail("SSH user and endpoints are required");
    if (c.user.size() > 256 || (!c.user.empty() && c.user[0] == '-') || has_space_or_control(c.user))
        return fail("invalid SSH user");
    if (c.endpoints.size() > kMaxEndpoints) return fail("at most eight verified/configured endpoints are supported");
    for (const auto& e : c.endpoints) {
        if (!valid_endpoint(e)) return fail("invalid SSH endpoint");
    }
    if (!c.machine_uuid.empty() && (c.machine_uuid.size() > 128 || has_space_or_control(c.machine_uuid)))
        return fail("invalid machine UUID");
    for (const auto* v : {&c.identity_file, &c.known_hosts, &c.host_key_alias}) {
        if (*v && ((*v)->size() > 4096 || has_control(**v))) return fail("invalid SSH configuration value");
    }
    return {};
}

std::string MachineConfig::revision(const MachineConfig& c) { return digest::sha256_hex(to_compact_json(c)); }

namespace {

Result<uint16_t> port_of(const json& v, uint16_t fallback) {
    if (v.is_null()) return fallback;
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n >= 1 && n <= 65535) return static_cast<uint16_t>(n);
    } else if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n >= 1 && n <= 65535) return static_cast<uint16_t>(n);
    }
    return fail("invalid SSH port");
}

std::string fmt_type_error(const char* key) { return std::string("invalid ") + key + " type"; }

bool has_host(const std::vector<Endpoint>& list, std::string_view host) {
    for (const auto& e : list) {
        if (e.host == host) return true;
    }
    return false;
}

}  // namespace


Result<MachineConfig> MachineConfig::from_brek(const json& record, std::string_view home) {
    if (!record.is_object()) return fail("machine ID missing");
    for (const char* key : {"user", "host", "identityFile", "hostKeyAlias", "machineUUID"}) {
        const json& v = json_text::member_or_null(record, key);
        if (!v.is_null() && !v.is_string()) return fail(fmt_type_error(key));
    }
    for (const char* key : {"transports", "alternateHosts"}) {
        const json& v = json_text::member_or_null(record, key);
        if (v.is_null()) continue;
        if (!v.is_array()) return fail(fmt_type_error(key));
        if (v.size() > kMaxEndpoints) return fail(std::string(key) + " exceeds the eight-route limit");
    }
    const json& id = json_text::member_or_null(record, "id");
    if (!id.is_string()) return fail("machine ID missing");
    const json& type = json_text::member_or_null(record, "type");
    if (!type.is_string() || (type.get<std::string>() != "local" && type.get<std::string>() != "ssh"))
        return fail("unsupported machine type");
    const bool local = type.get<std::string>() == "local";
    const uint16_t machine_port = BREK_TRY(port_of(json_text::member_or_null(record, "port"), 22));

    MachineConfig c;
    c.id = id.get<std::string>();
    c.local = local;
    if (!local) {
        const json& transports = json_text::member_or_null(record, "transports");
        if (transports.is_array()) {
            for (const auto& item : transports) {
                const json& host = item.is_object() ? json_text::member_or_null(item, "host") : json();
                if (!host.is_string()) return fail("transport host missing or invalid");
                const uint16_t port = BREK_TRY(port_of(json_text::member_or_null(item, "port"), machine_port));
                Endpoint e{host.get<std::string>(), port};
                bool seen = false;
                for (const auto& have : c.endpoints) seen = seen || have == e;
                if (!seen) c.endpoints.push_back(std::move(e));
            }
        }
        const json& host = json_text::member_or_null(record, "host");
        if (host.is_string() && !has_host(c.endpoints, host.get<std::string>()))
            c.endpoints.push_back(Endpoint{host.get<std::string>(), machine_port});
        const json& alternates = json_text::member_or_null(record, "alternateHosts");
        if (alternates.is_array()) {
            for (const auto& item : alternates) {
                if (!item.is_string()) return fail("alternate host is not a string");
                if (!has_host(c.endpoints, item.get<std::string>()))
                    c.endpoints.push_back(Endpoint{item.get<std::string>(), machine_port});
            }
        }
    }
    const json& user = json_text::member_or_null(record, "user");
    c.user = user.is_string() ? user.get<std::string>() : std::string();
    const json& identity = json_text::member_or_null(record, "identityFile");
    if (identity.is_string()) {
        const std::string path = identity.get<std::string>();
        c.identity_file = starts_with(path, "~/") ? std::string(home) + "/" + path.substr(2) : path;
    }
    c.known_hosts = std::string(home) + "/.brek/known_hosts";
    const json& alias = json_text::member_or_null(record, "hostKeyAlias");
    if (alias.is_string()) c.host_key_alias = alias.get<std::string>();
    const json& uuid = json_text::member_or_null(record, "machineUUID");
    if (uuid.is_string()) c.machine_uuid = uuid.get<std::string>();
    BREK_TRY_VOID(validate(c));
    return c;
}

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool explicit_file_path(std::string_view p) {
    if (p.empty() || p.size() > 4096 || text::has_control_char(p) || p.back() == '/') return false;
    const size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return last != "." && last != "..";
}

// A "." or ".." piece anywhere would let a path leave the folder it names.
bool has_dot_piece(std::string_view p) {
    size_t start = 0;
    while (start <= p.size()) {
        const size_t slash = p.find('/', start);
        const std::string_view piece =
            p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "." || piece == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

bool valid_root(std::string_view root) {
    if (root.empty() || root.size() > 2048 || text::has_control_char(root) || root.back() == '/') return false;
    if (!(root.starts_with("/") || root.starts_with("~/"))) return false;
    size_t pieces = 0, start = 0;
    for (;;) {
        const size_t slash = root.find('/', start);
        const std::string_view piece =
            root.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "." || piece == "..") return false;
        if (!piece.empty()) ++pieces;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces >= 2;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name[0] == '-' || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

Result<void> TmuxProbe::validate() const {
    if (socket_name.empty() || socket_name.size() > 128) return fail("invalid tmux socket name");
    for (char c : socket_name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return fail("invalid tmux socket name");
    }
    if (executable && (executable->empty() || (*executable)[0] != '/' || executable->size() > 4096 ||
                       text::has_control_char(*executable)))
        return fail("tmux capability executable must be an absolute path");
    return {};
}

json TmuxProbe::to_json() const {
    json out = json::object();
    out["executable"] = opt(executable);
    out["socket_name"] = socket_name;
    return out;
}

Result<TmuxProbe> TmuxProbe::from_json(const json& v) {
    if (!v.is_object()) return fail("tmux probe must be an object");
    TmuxProbe p;
    if (auto e = v.find("executable"); e != v.end() && !e->is_null()) {
        if (!e->is_string()) return fail("tmux probe executable must be a string");
        p.executable = e->get<std::string>();
    }
    if (auto s = v.find("socket_name"); s != v.end()) {
        if (!s->is_string()) return fail("tmux probe socket_name must be a string");
        p.socket_name = s->get<std::string>();
    }
    return p;
}

TmuxCapability TmuxCapability::unavailable(std::string text) {
    TmuxCapability c;
    c.error = std::move(text);
    return c;
}

json TmuxCapability::to_json() const {
    json out = json::object();
    out["error"] = opt(error);
    out["executable"] = opt(executable);
    out["ready"] = ready;
    out["server_present"] = server_present ? json(*server_present) : json(nullptr);
    out["version"] = opt(version);
    return out;
}

Result<TmuxCapability> TmuxCapability::from_json(const json& v) {
    if (!v.is_object()) return fail("tmux capability must be an object");
    TmuxCapability c;
    auto r = v.find("ready");
    if (r == v.end() || !r->is_boolean()) return fail("tmux capability requires ready");
    c.ready = r->get<bool>();
    auto str = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    c.executable = str("executable");
    c.version = str("version");
    c.error = str("error");
    if (auto s = v.find("server_present"); s != v.end() && s->is_boolean()) c.server_present = s->get<bool>();
    return c;
}

Result<void> TransferSpec::validate() const {
    if (!explicit_file_path(local_path) || !explicit_file_path(remote_path))
        return fail("transfer requires an explicit file path without control characters");
    if (local_path[0] != '/') return fail("local transfer path must be absolute");
    if (remote_path[0] == '~' && !remote_path.starts_with("~/"))
        return fail("only ~/ is supported for remote home expansion");
    if (has_dot_piece(local_path) || has_dot_piece(remote_path))
        return fail("transfer path must not contain . or .. components");
    return {};
}

json TransferSpec::to_json() const {
    json out = json::object();
    out["create_parents"] = create_parents;
    out["direction"] = direction == TransferDirection::upload ? "upload" : "download";
    out["local_path"] = local_path;
    out["remote_path"] = remote_path;
    return out;
}

Result<TransferSpec> TransferSpec::from_json(const json& v) {
    if (!v.is_object()) return fail("transfer spec must be an object");
    TransferSpec spec;
    auto l = v.find("local_path");
    auto r = v.find("remote_path");
    auto d = v.find("direction");
    if (l == v.end() || !l->is_string() || r == v.end() || !r->is_string() || d == v.end() || !d->is_string())
        return fail("invalid transfer spec");
    spec.local_path = l->get<std::string>();
    spec.remote_path = r->get<std::string>();
    const auto dir = d->get<std::string>();
    if (dir == "upload") spec.direction = TransferDirection::upload;
    else if (dir == "download") spec.direction = TransferDirection::download;
    else return fail("invalid transfer direction");
    if (auto c = v.find("create_parents"); c != v.end()) {
        if (!c->is_boolean()) return fail("invalid transfer spec");
        spec.create_parents = c->get<bool>();
    }
    return spec;
}

Result<void> TmuxProvision::validate() const {
    BREK_TRY_VOID((TmuxProbe{std::nullopt, socket_name}.validate()));
    if (files.empty() || files.size() > 32) return fail("tmux bundle requires 1..32 files");
    if ((os != "Darwin" && os != "Linux") || (arch != "arm64" && arch != "aarch64" && arch != "x86_64"))
        return fail("unsupported tmux bundle platform");
    if (!valid_root(install_root)) return fail("invalid explicit tool installation root");
    std::set<std::string> seen;
    bool has_tmux = false;
    for (const auto& f : files) {
        if (!valid_name(f.name) || !seen.insert(f.name).second || f.local_path.empty() || f.local_path[0] != '/' ||
            f.local_path.size() > 4096 || text::has_control_char(f.local_path))
            return fail("invalid, duplicate or non-flat bundle file");
        has_tmux = has_tmux || f.name == "tmux";
    }
    if (!has_tmux) return fail("tmux bundle must include tmux");
    return {};
}

json TmuxProvision::to_json() const {
    json list = json::array();
    for (const auto& f : files) {
        json item = json::object();
        item["local_path"] = f.local_path;
        item["name"] = f.name;
        list.push_back(std::move(item));
    }
    json out = json::object();
    out["files"] = std::move(list);
    out["os"] = os;
    out["arch"] = arch;
    out["install_root"] = install_root;
    if (socket_name != "brek") out["socket_name"] = socket_name;
    return out;
}

Result<TmuxProvision> TmuxProvision::from_json(const json& v) {
    if (!v.is_object()) return fail("tmux provision must be an object");
    TmuxProvision p;
    auto str = [&](const char* key, std::string& into) -> Result<void> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return fail(std::string("tmux provision requires ") + key);
        into = it->get<std::string>();
        return {};
    };
    BREK_TRY_VOID(str("os", p.os));
    BREK_TRY_VOID(str("arch", p.arch));
    BREK_TRY_VOID(str("install_root", p.install_root));
    if (v.contains("socket_name")) BREK_TRY_VOID(str("socket_name", p.socket_name));
    auto files = v.find("files");
    if (files == v.end() || !files->is_array()) return fail("tmux provision requires files");
    for (const auto& f : *files) {
        if (!f.is_object() || !f.contains("local_path") || !f.contains("name") || !f["local_path"].is_string() ||
            !f["name"].is_string())
            return fail("invalid, duplicate or non-flat bundle file");
        p.files.push_back({f["local_path"].get<std::string>(), f["name"].get<std::string>()});
    }
    return p;
}

json ConnectionPlan::to_json() const {
    json out = json::object();
    out["control_path"] = control_path ? json(*control_path) : json(nullptr);
    out["endpoint"] = endpoint ? to_json_value(*endpoint) : json(nullptr);
    out["machine_id"] = machine_id;
    out["revision"] = revision;
    out["ssh_args"] = ssh_args;
    return out;
}

Result<ConnectionPlan> ConnectionPlan::from_json(const json& v) {
    if (!v.is_object()) return fail("connection plan must be an object");
    ConnectionPlan plan;
    auto id = v.find("machine_id");
    auto rev = v.find("revision");
    auto args = v.find("ssh_args");
    if (id == v.end() || !id->is_string()) return fail("connection plan requires machine_id");
    if (rev == v.end() || !rev->is_string()) return fail("connection plan requires revision");
    if (args == v.end() || !args->is_array()) return fail("connection plan requires ssh_args");
    plan.machine_id = id->get<std::string>();
    plan.revision = rev->get<std::string>();
    for (const auto& a : *args) {
        if (!a.is_string()) return fail("connection plan ssh_args must be strings");
        plan.ssh_args.push_back(a.get<std::string>());
    }
    if (auto e = v.find("endpoint"); e != v.end() && !e->is_null()) plan.endpoint = BREK_TRY(endpoint_from_json(*e));
    if (auto c = v.find("control_path"); c != v.end() && !c->is_null()) {
        if (!c->is_string()) return fail("connection plan control_path must be a string");
        plan.control_path = c->get<std::string>();
    }
    return plan;
}

json LeaseReply::to_json() const {
    json out = json::object();
    out["execution_verified"] = execution_verified;
    out["expires_in_ms"] = expires_in_ms;
    out["lease_id"] = lease_id;
    out["plan"] = plan.to_json();
    out["service_epoch"] = service_epoch;
    return out;
}

Result<LeaseReply> LeaseReply::from_json(const json& v) {
    if (!v.is_object()) return fail("lease reply must be an object");
    LeaseReply r;
    auto id = v.find("lease_id");
    auto epoch = v.find("service_epoch");
    auto expires = v.find("expires_in_ms");
    auto verified = v.find("execution_verified");
    auto plan = v.find("plan");
    if (id == v.end() || !id->is_string() || epoch == v.end() || !epoch->is_string() || expires == v.end() ||
        !expires->is_number_unsigned() || verified == v.end() || !verified->is_boolean() || plan == v.end())
        return fail("invalid lease reply");
    r.lease_id = id->get<std::string>();
    r.service_epoch = epoch->get<std::string>();
    r.expires_in_ms = expires->get<uint64_t>();
    r.execution_verified = verified->get<bool>();
    r.plan = BREK_TRY(ConnectionPlan::from_json(*plan));
    return r;
}

namespace {
std::string hex_u64(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}
}  // namespace

std::string fresh_id() {
    static std::atomic<uint64_t> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(::getpid()) + "-" + hex_u64(ns > 0 ? static_cast<uint64_t>(ns) : 0) + "-" +
           hex_u64(counter.fetch_add(1));
}

}  // namespace brek::wire
