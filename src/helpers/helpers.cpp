#include "helpers/helpers.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "role_split/role_split.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace brek::helpers {

namespace fs = std::filesystem;
using nlohmann::json;
namespace bj = ::brek::json;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A list member: absent gives the default, anything but an array of texts is invalid.
bool read_list(const json& obj, const char* key, std::vector<std::string>& out, bool required) {
    const json* v = bj::member(obj, key);
    if (!v) return !required;
    if (!v->is_array()) return false;
    out.clear();
    for (const auto& e : *v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

bool read_text(const json& obj, const char* key, std::string& out, bool required) {
    const json* v = bj::member(obj, key);
    if (!v) return !required;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

void sort_by_id(std::vector<Manifest>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Manifest& a, const Manifest& b) { return a.id < b.id; });
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto bytes = paths::read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return *bytes;
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

}  // namespace

const std::vector<std::string>& specialist_tools() {
    static const std::vector<std::string> k = {"memory",          "ltm",           "journal",          "voice",
                                               "notify_user",     "schedule",      "research",         "mac",
                                               "converse",        "delivery_status", "resolve_delivery", "search_sessions",
                                               "session_name"};
    return k;
}

const std::vector<std::string>& withheld_tools() {
    static const std::vector<std::string> k = {"secret",        "whatsapp_send", "delegate",        "new_project",
                                               "start_agent_session", "session_control", "close_session", "setup",
                                               "transfer_file", "app",           "web",             "browser",
                                               "specialist",    "house_rule"};
    return k;
}

Folder home_folder() {
    const char* h = std::getenv("HOME");
    if (!h) return std::nullopt;
    return fs::path(h);
}

fs::path session_folder(const fs::path& home, std::string_view id) {
    fs::path data = home / ".local" / "share";
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') data = x;
    return data / "BrekTerminal" / "helpers" / std::string(id);
}

fs::path user_folder(const fs::path& home) { return home / ".brek" / "user" / "helpers"; }

std::optional<Manifest> parse(std::string_view text) {
    auto parsed = bj::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& o = *parsed;
    Manifest m;
    if (!read_text(o, "id", m.id, true) || !read_text(o, "name", m.name, true) ||
        !read_text(o, "summary", m.summary, true) || !read_text(o, "role", m.role, true) ||
        !read_text(o, "engine_hint", m.engine_hint, false) || !read_list(o, "handles", m.handles, false) ||
        !read_list(o, "tools", m.tools, true) || !read_list(o, "never", m.never, false) ||
        !read_list(o, "mac_domains", m.mac_domains, false))
        return std::nullopt;
    const json* version = bj::member(o, "version");
    if (!version || !version->is_number_integer()) return std::nullopt;
    if (version->is_number_unsigned()) {
        const auto v = version->get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        m.version = static_cast<uint32_t>(v);
    } else {
        return std::nullopt;  // a negative version
    }
    if (const json* on = bj::member(o, "default_on")) {
        if (!on->is_boolean()) return std::nullopt;
        m.default_on = on->get<bool>();
    }
    if (!valid_id(m.id) || m.tools.empty()) return std::nullopt;
    m.custom = false;
    return m;
}

std::optional<Manifest> parse_user(std::string_view text) {
    auto m = parse(text);
    if (!m) {
        auto value = bj::parse_strict(text);
        if (!value || !value->is_object()) return std::nullopt;
        (*value)["tools"] = specialist_tools();
        m = parse(value->dump());
        if (!m) return std::nullopt;
    }
    if (is_built_in(m->id)) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& t : specialist_tools())
        if (contains(m->tools, t)) kept.push_back(t);
    m->tools = kept.empty() ? specialist_tools() : kept;
    for (const auto& t : withheld_tools())
        if (!contains(m->never, t)) m->never.push_back(t);
    m->mac_domains = {"calendar", "reminders"};
    m->role = "roles/helpers/specialist.md";
    m->default_on = true;
    m->custom = true;
    return m;
}

std::vector<Manifest> manifests_in(const Folder& defaults) {
    std::vector<Manifest> out;
    const std::pair<std::string_view, std::string_view> shipped[] = {{"app-maker", builtin::kAppMakerManifest},
                                                                      {"personal", builtin::kPersonalManifest}};
    for (const auto& [id, text] : shipped) {
        const std::string file = "helpers/" + std::string(id) + ".json";
        if (auto m = parse(role_split::bundled_default_in(defaults, file, text))) out.push_back(std::move(*m));
    }
    sort_by_id(out);
    return out;
}

std::vector<Manifest> user_manifests_in(const Folder& home) {
    std::vector<Manifest> out;
    if (!home) return out;
    std::error_code ec;
    fs::directory_iterator it(user_folder(*home), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string s = p.string();
        if (p.extension() != ".json" || s.ends_with(".facts.json")) continue;
        auto text = read_text_file(p);
        if (!text) continue;
        auto m = parse_user(*text);
        if (!m || p.stem().string() != m->id) continue;
        out.push_back(std::move(*m));
    }
    sort_by_id(out);
    return out;
}

std::vector<Manifest> manifests_with(const Folder& defaults, const Folder& home) {
    std::vector<Manifest> out = manifests_in(defaults);
    for (auto& m : user_manifests_in(home)) {
        const bool taken = std::any_of(out.begin(), out.end(),
                                       [&](const Manifest& o) { return ascii_equal_ignoring_case(o.name, m.name); });
        if (!taken) out.push_back(std::move(m));
    }
    return out;
}

std::vector<Manifest> manifests() { return manifests_with(role_split::bundle_defaults_dir(), home_folder()); }

std::optional<Manifest> manifest(std::string_view id) {
    for (auto& m : manifests())
        if (m.id == id) return m;
    return std::nullopt;
}

std::optional<Manifest> named(std::string_view text, const std::vector<Manifest>& list) {
    const std::string t = text::trim(text);
    for (const auto& m : list)
        if (ascii_equal_ignoring_case(t, m.id) || ascii_equal_ignoring_case(t, m.name)) return m;
    return std::nullopt;
}

bool is_built_in(std::string_view id) { return id == "personal" || id == "app-maker"; }

json settings() {
    auto home = home_folder();
    if (!home) return nullptr;
    auto text = read_text_file(*home / ".brek" / "helpers.json");
    if (!text) return nullptr;
    auto parsed = bj::parse(*text);
    return parsed ? *parsed : json(nullptr);
}

bool is_on(const Manifest& m, const json& settings) {
    const json& on = bj::member_or_null(bj::member_or_null(bj::member_or_null(settings, "helpers"), m.id), "on");
    return on.is_boolean() ? on.get<bool>() : m.default_on;
}

std::optional<std::string> helper_for_path(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    constexpr std::string_view kMark = "/BrekTerminal/helpers/";
    const size_t at = path.rfind(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = path.substr(at + kMark.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

std::string tool_key(std::string_view tool) {
    if (tool.starts_with("brek_")) tool.remove_prefix(5);
    return std::string(tool);
}

bool tool_allowed(const Manifest& m, std::string_view tool) {
    const std::string key = tool_key(tool);
    if (contains(m.never, key)) return false;
    return contains(m.tools, key);
}

std::optional<std::string> mac_refusal(const Manifest& m, std::string_view tool, const json& arguments) {
    if (tool_key(tool) != "mac" || m.mac_domains.empty()) return std::nullopt;
    const json& action = bj::member_or_null(arguments, "action");
    if (!action.is_string() || action.get<std::string>() != "run") return std::nullopt;
    const std::string intent = bj::text_member(arguments, "intent").value_or("");
    const std::string domain = intent.substr(0, intent.find('.'));
    if (contains(m.mac_domains, domain)) return std::nullopt;
    return m.name + " may use the `mac` tool for " + joined(m.mac_domains, " and ") + " only, not `" + domain +
           "`. Ask Brek (converse) if the job needs more.";
}

std::optional<std::string> gate_call(const std::optional<std::string_view>& folder, std::string_view tool,
                                     const json& arguments) {
    if (!folder) return std::nullopt;
    auto id = helper_for_path(*folder);
    if (!id) return std::nullopt;
    auto m = manifest(*id);
    if (!m) return std::nullopt;
    const std::string key = tool_key(tool);
    if (!contains(m->never, key) && contains(m->tools, key)) return mac_refusal(*m, tool, arguments);
    return m->name + " is a Brek helper and does not have the `" + key + "` tool. Its tools: " + joined(m->tools, ", ") +
           ". Ask Brek (converse) if the job needs more.";
}

std::optional<std::string> gate(const std::optional<std::string_view>& folder, std::string_view tool) {
    return gate_call(folder, tool, nullptr);
}

std::string helpers_json(const std::vector<Manifest>& list) {
    json out = json::array();
    for (const auto& m : list) {
        // nlohmann's object is a sorted map, so the members come out in name order.
        json o = json::object();
        o["custom"] = m.custom;
        o["default_on"] = m.default_on;
        o["engine_hint"] = m.engine_hint;
        o["handles"] = m.handles;
        o["id"] = m.id;
        o["name"] = m.name;
        o["never"] = m.never;
        o["summary"] = m.summary;
        o["tools"] = m.tools;
        o["version"] = m.version;
        out.push_back(std::move(o));
    }
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace brek::helpers
