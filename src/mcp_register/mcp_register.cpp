#include "mcp_register/mcp_register.h"

#include "base/json.h"
#include "base/text.h"
#include "mcp_register/owned_files.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <system_error>

namespace brek::mcp_register {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

enum class Client { Claude, Codex, Agy };

std::optional<Client> client_of(std::string_view name) {
    if (name == "claude") return Client::Claude;
    if (name == "codex") return Client::Codex;
    if (name == "agy") return Client::Agy;
    return std::nullopt;
}

std::string endpoint(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

std::string json_string(std::string_view s) {
    std::string out;
    json::string_t value(s);
    return json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every object sorted by key (nlohmann's objects are sorted maps), two blanks
// per level, and a final line feed.
std::string pretty(const json& doc) {
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json claude_entry(uint16_t port) {
    return json{
        {"type", "http"}, {"url", endpoint(port)}, {"headers", json{{"X-Brek-Session-Id", "${BREK_SESSION_ID:-}"}}}};
}

json agy_entry(uint16_t port, const fs::path& home) {
    const fs::path launcher = home / ".brek-connectivity-client/current/brek-communication";
    return json{{"command", text::utf8_lossy(launcher.native())},
                {"args", json::array({"--port", std::to_string(port), "bridge", "--timeout", "600"})}};
}

bool only_ascii_space(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

// The JSON clients: the document parsed (absent counts as {}), the server entry set.
Result<std::optional<std::string>> json_updated(const std::optional<std::string_view>& existing, const json& entry,
                                                bool blank_is_empty, std::string_view invalid,
                                                std::string_view invalid_structure) {
    json doc = json::object();
    if (existing && !(blank_is_empty && only_ascii_space(*existing))) {
        // A key given twice cannot be accounted for: which one the agent reads is its business.
        auto parsed = brek::json::parse_strict(*existing);
        if (!parsed) return fail(std::string(invalid));
        doc = std::move(*parsed);
    }
    if (!doc.is_object()) return fail(std::string(invalid_structure));
    if (!doc.contains("mcpServers")) doc["mcpServers"] = json::object();
    json& servers = doc["mcpServers"];
    if (!servers.is_object()) return fail(std::string(invalid_structure));
    if (auto it = servers.find("brek-terminal"); it != servers.end() && *it == entry)
        return std::optional<std::string>();
    servers["brek-terminal"] = entry;
    return std::optional<std::string>(pretty(doc));
}

constexpr const char* kCodexUtf8 = "Codex configuration is not UTF-8; preserved";
constexpr const char* kDuplicate =
    "custom/duplicate Brek TOML sections require explicit merge; configuration preserved";

std::string codex_table(uint16_t port, const std::optional<std::string>& token) {
    std::string headers;
    if (token) headers = json_string("Authorization") + " = " + json_string("Bearer " + *token);
    return "[mcp_servers.brek-terminal]\n"
           "url = " +
           json_string(endpoint(port)) +
           "\n"
           "http_headers = { " +
           headers +
           " }\n"
           "env_http_headers = { \"X-Brek-Session-Id\" = \"BREK_SESSION_ID\" }\n";
}

// The text split into lines that keep their line feed; nothing after a final one.
std::vector<std::string_view> raw_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

Result<std::optional<std::string>> codex_updated(const std::optional<std::string_view>& existing, uint16_t port,
                                                 const std::optional<std::string>& token) {
    const std::string_view text = existing.value_or("");
    if (!text::is_valid_utf8(text)) return fail(kCodexUtf8);
    const std::string table = codex_table(port, token);
    if (text.find(table) != std::string_view::npos) return std::optional<std::string>();
    // Line-wise editing could cut a multi-line string in two.
    if (text.find("\"\"\"") != std::string_view::npos || text.find("'''") != std::string_view::npos)
        return fail("multiline TOML needs explicit registration; existing configuration was preserved");

    static const std::string kName = R"((?:brek-terminal|"brek-terminal"|'brek-terminal'))";
    static const std::regex h1(R"(^\s*\[\s*mcp_servers\s*\.\s*)" + kName + R"((?:\.[^\]]*)?\s*\]\s*(?:#.*)?$)");
    static const std::regex h2(R"(^\s*\[\s*mcp_servers\s*\.\s*)" + kName + R"(\s*\])");
    static const std::regex keys(R"(^\s*(?:url|http_headers|env_http_headers)\s*=)");

    bool seen = false;
    bool inside = false;
    std::string out;
    for (std::string_view line : raw_lines(text)) {
        const std::string bare(without_line_end(line));
        const std::string_view lead = trim_ws(line);
        if (lead.starts_with("[")) {
            if (std::regex_search(bare, h1)) {
                if (seen) return fail(kDuplicate);
                if (!std::regex_search(std::string(line), h2)) return fail(kDuplicate);
                seen = inside = true;
                continue;
            }
            out.append(line);
            inside = false;
            continue;
        }
        if (inside) {
            if (lead.empty() || lead.starts_with("#") || std::regex_search(std::string(line), keys)) continue;
            return fail("custom Brek MCP settings require explicit merge; configuration preserved");
        }
        out.append(line);
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return std::optional<std::string>(out + "\n\n" + table);
}

// Owns the lock and the file's state for one guarded edit.
struct Guarded {
    fs::path path;
    fs::path parent;
    UniqueFd held;
    std::optional<OwnedFile> before;
};

Result<Guarded> open_guarded(const fs::path& home, std::string_view client) {
    Guarded g;
    g.path = BREK_TRY(config_path(home, client));
    if (!g.path.has_parent_path() || g.path.parent_path() == g.path) return fail("no parent directory");
    g.parent = g.path.parent_path();
    struct stat st {};
    if (::lstat(g.parent.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(g.parent, ec);
        if (ec) return fail(ec.message());
        // Folders we create hold tokens and trust records: ours alone.
        ::chmod(g.parent.c_str(), 0700);
    }
    if (!owned_dir(g.parent, false)) return fail("configuration parent must be an owned real directory");
    g.held = BREK_TRY(lock(g.parent / (g.path.filename().string() + ".brek-mcp.lock")));
    g.before = BREK_TRY(read_owned(g.path));
    return g;
}

// Writes `next` over the file the guard read; the Codex file holds the tool
// server's token, so it never keeps wider permissions than 0600.
Result<void> commit_guarded(const Guarded& g, const std::string& next, std::string_view client) {
    const fs::path temp = temp_name(g.parent, ".brek-mcp-");
    const unsigned max_mode = client == "codex" ? 0600 : 0777;
    auto done = commit(temp, next, g.before, g.path, g.parent, max_mode);
    ::unlink(temp.c_str());
    return done;
}

std::optional<std::string_view> bytes_of(const std::optional<OwnedFile>& file) {
    if (!file) return std::nullopt;
    return std::string_view(file->bytes);
}

// The trust folder must be one the user could have picked: an existing real
// folder of theirs named by its canonical path, never "/" or the home folder.
Result<void> check_trust_folder(const fs::path& home, std::string_view folder) {
    constexpr const char* kRefused =
        "folder must be an existing folder of yours, given by its real path (not / or home)";
    struct stat st {};
    if (::lstat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail(kRefused);
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(folder), ec);
    if (ec || real.native() != folder || real == "/") return fail(kRefused);
    const fs::path real_home = fs::canonical(home, ec);
    if (!ec && real == real_home) return fail(kRefused);
    return {};
}

}  // namespace

Result<fs::path> config_path(const fs::path& home, std::string_view client) {
    switch (client_of(client).value_or(Client(-1))) {
        case Client::Claude:
            return home / ".claude.json";
        case Client::Codex:
            return home / ".codex" / "config.toml";
        case Client::Agy:
            return home / ".gemini" / "config" / "mcp_config.json";
    }
    return fail("unknown MCP client");
}

Result<std::optional<std::string>> updated(const std::optional<std::string_view>& existing, std::string_view client,
                                           uint16_t port, const std::optional<std::string>& token,
                                           const fs::path& home) {
    if (port == 0) return fail("invalid MCP port");
    switch (client_of(client).value_or(Client(-1))) {
        case Client::Claude:
            return json_updated(existing, claude_entry(port), false, "invalid Claude configuration; preserved",
                                "invalid Claude configuration structure; preserved");
        case Client::Agy:
            return json_updated(existing, agy_entry(port, home), true, "invalid agy MCP configuration; preserved",
                                "invalid agy MCP configuration structure; preserved");
        case Client::Codex:
            return codex_updated(existing, port, token);
    }
    return fail("unknown MCP client");
}

Result<bool> register_server(const fs::path& home, std::string_view client, uint16_t port,
                             const std::optional<std::string>& token) {
    if (port == 0) return fail("invalid MCP port");
    Guarded g = BREK_TRY(open_guarded(home, client));
    auto next = BREK_TRY(updated(bytes_of(g.before), client, port, token, home));
    if (!next) return true;
    BREK_TRY_VOID(commit_guarded(g, *next, client));
    return false;
}

Result<bool> is_registered(const fs::path& home, std::string_view client, uint16_t port,
                           const std::optional<std::string>& token) {
    const fs::path path = BREK_TRY(config_path(home, client));
    auto file = BREK_TRY(read_owned(path));
    if (!file) return false;
    auto next = BREK_TRY(updated(std::string_view(file->bytes), client, port, token, home));
    return !next.has_value();
}

Result<bool> trust_folder(const fs::path& home, std::string_view client, std::string_view folder) {
    if (folder.empty() || folder.front() != '/') return fail("folder must be an absolute path");
    BREK_TRY_VOID(check_trust_folder(home, folder));
    Guarded g = BREK_TRY(open_guarded(home, client));
    const std::string_view text = g.before ? std::string_view(g.before->bytes) : std::string_view();
    std::string next;
    switch (client_of(client).value_or(Client(-1))) {
        case Client::Codex: {
            if (!text::is_valid_utf8(text)) return fail(kCodexUtf8);
            const std::string header = "[projects." + json_string(folder) + "]";
            for (std::string_view line : raw_lines(text))
                if (trim_ws(without_line_end(line)) == header) return true;
            std::string separator = "\n\n";
            if (text.empty() || text.ends_with("\n\n"))
                separator.clear();
            else if (text.ends_with("\n"))
                separator = "\n";
            next = std::string(text) + separator + header + "\ntrust_level = \"trusted\"\n";
            break;
        }
        case Client::Claude: {
            json doc = json::object();
            if (g.before) {
                auto parsed = brek::json::parse_strict(text);
                if (!parsed) return fail("invalid Claude configuration; preserved");
                doc = std::move(*parsed);
            }
            constexpr const char* kStructure = "invalid Claude configuration structure; preserved";
            if (!doc.is_object()) return fail(kStructure);
            bool changed = false;
            if (doc.value("hasCompletedOnboarding", json()) != json(true)) {
                doc["hasCompletedOnboarding"] = true;
                changed = true;
            }
            if (!doc.contains("projects")) doc["projects"] = json::object();
            json& projects = doc["projects"];
            if (!projects.is_object()) return fail(kStructure);
            const std::string key(folder);
            if (!projects.contains(key)) projects[key] = json::object();
            json& project = projects[key];
            if (!project.is_object()) return fail(kStructure);
            if (project.value("hasTrustDialogAccepted", json()) != json(true)) {
                project["hasTrustDialogAccepted"] = true;
                changed = true;
            }
            if (!changed) return true;
            next = pretty(doc);
            break;
        }
        default:
            return fail("unknown MCP client");
    }
    BREK_TRY_VOID(commit_guarded(g, next, client));
    return false;
}

}  // namespace brek::mcp_register
