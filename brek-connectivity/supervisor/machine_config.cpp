#include "supervisor/machine_config.h"

#include "digest.h"

#include <nlohmann/json.hpp>

#include <set>

namespace brek::supervisor {

using nlohmann::json;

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
        append_json_string(out, *v);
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

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string to_compact_json(const Endpoint& e) {
    std::string out = "{\"host\":";
    append_json_string(out, e.host);
    out += ",\"port\":" + std::to_string(e.port) + "}";
    return out;
}

std::string to_compact_json(const MachineConfig& c) {
    std::string out = "{\"id\":";
    append_json_string(out, c.id);
    out += ",\"local\":";
    out += c.local ? "true" : "false";
    out += ",\"user\":";
    append_json_string(out, c.user);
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
    append_json_string(out, c.machine_uuid);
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

Result<json> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> repeated;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
                    !repeated)
                    repeated = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), cb);
        if (repeated) return fail("duplicate key '" + *repeated + "'");
        return value;
    } catch (const json::exception& e) {
        return fail(e.what());
    }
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

const json& member_or_null(const json& obj, const char* key) {
    static const json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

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
        const json& v = member_or_null(record, key);
        if (!v.is_null() && !v.is_string()) return fail(fmt_type_error(key));
    }
    for (const char* key : {"transports", "alternateHosts"}) {
        const json& v = member_or_null(record, key);
        if (v.is_null()) continue;
        if (!v.is_array()) return fail(fmt_type_error(key));
        if (v.size() > kMaxEndpoints) return fail(std::string(key) + " exceeds the eight-route limit");
    }
    const json& id = member_or_null(record, "id");
    if (!id.is_string()) return fail("machine ID missing");
    const json& type = member_or_null(record, "type");
    if (!type.is_string() || (type.get<std::string>() != "local" && type.get<std::string>() != "ssh"))
        return fail("unsupported machine type");
    const bool local = type.get<std::string>() == "local";
    const uint16_t machine_port = BREK_TRY(port_of(member_or_null(record, "port"), 22));

    MachineConfig c;
    c.id = id.get<std::string>();
    c.local = local;
    if (!local) {
        const json& transports = member_or_null(record, "transports");
        if (transports.is_array()) {
            for (const auto& item : transports) {
                const json& host = item.is_object() ? member_or_null(item, "host") : json();
                if (!host.is_string()) return fail("transport host missing or invalid");
                const uint16_t port = BREK_TRY(port_of(member_or_null(item, "port"), machine_port));
                Endpoint e{host.get<std::string>(), port};
                bool seen = false;
                for (const auto& have : c.endpoints) seen = seen || have == e;
                if (!seen) c.endpoints.push_back(std::move(e));
            }
        }
        const json& host = member_or_null(record, "host");
        if (host.is_string() && !has_host(c.endpoints, host.get<std::string>()))
            c.endpoints.push_back(Endpoint{host.get<std::string>(), machine_port});
        const json& alternates = member_or_null(record, "alternateHosts");
        if (alternates.is_array()) {
            for (const auto& item : alternates) {
                if (!item.is_string()) return fail("alternate host is not a string");
                if (!has_host(c.endpoints, item.get<std::string>()))
                    c.endpoints.push_back(Endpoint{item.get<std::string>(), machine_port});
            }
        }
    }
    const json& user = member_or_null(record, "user");
    c.user = user.is_string() ? user.get<std::string>() : std::string();
    const json& identity = member_or_null(record, "identityFile");
    if (identity.is_string()) {
        const std::string path = identity.get<std::string>();
        c.identity_file = starts_with(path, "~/") ? std::string(home) + "/" + path.substr(2) : path;
    }
    c.known_hosts = std::string(home) + "/.brek/known_hosts";
    const json& alias = member_or_null(record, "hostKeyAlias");
    if (alias.is_string()) c.host_key_alias = alias.get<std::string>();
    const json& uuid = member_or_null(record, "machineUUID");
    if (uuid.is_string()) c.machine_uuid = uuid.get<std::string>();
    BREK_TRY_VOID(validate(c));
    return c;
}

}  // namespace brek::supervisor
