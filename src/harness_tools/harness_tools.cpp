#include "harness_tools/harness_tools.h"

#include "base/base64.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/text.h"
#include "mcp_handler/mcp_handler.h"
#include "process.h"
#include "providers/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace brek::harness_tools {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::atomic<uint64_t> NEXT_TEMP{0};
std::atomic<uint16_t> g_app_port{0};
std::atomic<int64_t> g_shell_limit_ms{0};

constexpr const char* kPathDesc = "File path (absolute or relative to cwd).";

json param(const char* description = nullptr) {
    json p = {{"type", "string"}};
    if (description) p["description"] = description;
    return p;
}

json params(json properties, std::initializer_list<const char*> required, bool with_required = true) {
    json p = {{"type", "object"}, {"properties", std::move(properties)}};
    if (with_required) p["required"] = json(std::vector<std::string>(required.begin(), required.end()));
    return p;
}

std::string quoted_error(std::string_view label, std::string_view path, std::string_view error) {
    return std::string(label) + " '" + std::string(path) + "': " + std::string(error);
}

std::string size_message(std::string_view label, std::string_view path, uint64_t size, uint64_t limit) {
    return std::string(label) + " '" + std::string(path) + "': " + std::to_string(size) + " bytes exceeds the " +
           std::to_string(limit) + "-byte limit";
}

ToolResult ok(std::string text) {
    return ToolResult{std::move(text), false};
}
ToolResult error(std::string text) {
    return ToolResult{std::move(text), true};
}

ToolResult run_shell(const std::string& command) {
    process::Command sh("sh");
    sh.add_args({"-c", command});
    // Bounded in time and in what it keeps: a runaway command cannot hold the
    // agent for ever or fill its memory; its whole process group goes with it.
    const auto limit = g_shell_limit_ms.load() ? std::chrono::milliseconds(g_shell_limit_ms.load())
                                               : std::chrono::duration_cast<std::chrono::milliseconds>(kShellTimeLimit);
    auto ran = process::run(sh, "", process::Deadline::after(limit), kShellCaptureLimit);
    if (!ran) {
        switch (ran.error().kind) {
            case process::RunError::Kind::DeadlineExceeded:
                return ok("exit=-1\nrun_shell: stopped after the " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                          " s time limit; the command's process group was killed");
            case process::RunError::Kind::OutputLimit:
                return ok("exit=-1\nrun_shell: stopped after " + std::to_string(kShellCaptureLimit) +
                          " bytes of output; the command's process group was killed");
            default:
                return error("run_shell spawn: " + ran.error().text());
        }
    }
    std::string output = text::utf8_lossy(ran->stdout_bytes);
    if (!ran->stderr_bytes.empty()) {
        if (!output.empty() && output.back() != '\n') output += '\n';
        output += text::utf8_lossy(ran->stderr_bytes);
    }
    const int code = ran->exit_code().value_or(-1);
    return ok("exit=" + std::to_string(code) + "\n" + truncate_utf8(std::move(output)));
}

ToolResult list_dir(const std::string& path) {
    process::Command ls("ls");
    // "--" keeps a path that begins with "-" from being read as options.
    ls.add_args({"-la", "--", path});
    auto ran = process::run(ls, "", process::Deadline::after(std::chrono::seconds(60)), kShellCaptureLimit);
    if (!ran) return error(quoted_error("list_dir", path, ran.error().text()));
    if (!ran->success()) return error(quoted_error("list_dir", path, text::trim(text::utf8_lossy(ran->stderr_bytes))));
    return ok(truncate_utf8(text::utf8_lossy(ran->stdout_bytes)));
}

#define TOOL_TRY(expr)                                           \
    ({                                                           \
        auto&& tool_try_ = (expr);                               \
        if (!tool_try_) return error(tool_try_.error().message); \
        std::move(*tool_try_);                                   \
    })

#define TOOL_TRY_VOID(expr)                                      \
    do {                                                         \
        auto&& tool_try_ = (expr);                               \
        if (!tool_try_) return error(tool_try_.error().message); \
    } while (0)

#define GUARD(path, label)                                                           \
    do {                                                                             \
        if (auto refusal = check_write_allowed(path, label)) return error(*refusal); \
    } while (0)

}  // namespace

json func(std::string_view name, std::string_view description, json parameters) {
    return json{{"type", "function"},
                {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

std::vector<json> native_tool_defs() {
    return {
        func("read_file",
             "Read a UTF-8 text file up to 2 MB and return its contents. Relative paths resolve against the working "
             "directory. Use read_binary for images and other binary files.",
             params({{"path", param(kPathDesc)}}, {"path"})),
        func("read_binary",
             "Read an image or other binary file up to 5 MB. Returns JSON containing byte count and base64 data.",
             params({{"path", param(kPathDesc)}}, {"path"})),
        func("write_file",
             "Atomically create or replace a UTF-8 text file up to 2 MB. Creates parent directories as needed.",
             params({{"path", param(kPathDesc)}, {"content", param("Full file contents to write.")}},
                    {"path", "content"})),
        func("write_binary",
             "Atomically create or replace an image or other binary file from base64 data, up to 5 MB. Creates "
             "parent directories as needed.",
             params({{"path", param(kPathDesc)},
                     {"data_base64", param("Complete file bytes encoded as standard base64.")}},
                    {"path", "data_base64"})),
        func("edit_file",
             "Replace an exact substring in a file. `old_string` must occur EXACTLY once (include surrounding "
             "context to make it unique).",
             params({{"path", param()},
                     {"old_string", param("Exact text to replace (must be unique in the file).")},
                     {"new_string", param("Replacement text.")}},
                    {"path", "old_string", "new_string"})),
        func("run_shell",
             "Run a shell command via `sh -c` in the working directory and return combined stdout+stderr and the "
             "exit code. Output is truncated to ~16KB.",
             params({{"command", param("The shell command line to execute.")}}, {"command"})),
        func("list_dir", "List the entries of a directory (like `ls -la`). Defaults to the working directory.",
             params({{"path", param("Directory path. Default: current working directory.")}}, {}, false)),
    };
}

bool is_native(std::string_view name) {
    for (const char* n :
         {"read_file", "read_binary", "write_file", "write_binary", "edit_file", "run_shell", "list_dir"})
        if (name == n) return true;
    return false;
}

Result<std::string> str_arg(const json& arguments, std::string_view key) {
    if (arguments.is_object()) {
        auto it = arguments.find(std::string(key));
        if (it != arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return fail("missing string argument '" + std::string(key) + "'");
}

Result<std::string> read_limited(const fs::path& path, uint64_t limit, std::string_view label) {
    const std::string shown = path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(quoted_error(label, shown, system_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(quoted_error(label, shown, "not a regular file"));
    if (static_cast<uint64_t>(st.st_size) > limit) return fail(size_message(label, shown, st.st_size, limit));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.open()) return fail(quoted_error(label, shown, system_text(errno)));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(quoted_error(label, shown, system_text(errno)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // The file grew past the limit while we read it.
        if (bytes.size() > limit) return fail(size_message(label, shown, bytes.size(), limit));
    }
    return bytes;
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, std::string_view label) {
    const std::string shown = path.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(quoted_error(label, shown, "refusing to replace a symbolic link"));
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(std::string(label) + " mkdir '" + parent.string() + "': " + ec.message());
    std::optional<mode_t> keep_mode;
    if (::stat(path.c_str(), &st) == 0) keep_mode = st.st_mode & 07777;

    const std::string raw_name = path.filename().string();
    const std::string name = text::is_valid_utf8(raw_name) ? raw_name : "file";
    fs::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd.open(); ++attempt) {
        temp = parent /
               ("." + name + ".brek-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(NEXT_TEMP.fetch_add(1)));
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd.open() && errno != EEXIST)
            return fail(std::string(label) + " temp '" + temp.string() + "': " + system_text(errno));
    }
    if (!fd.open()) return fail(quoted_error(label, shown, "could not allocate a temporary file"));
    int err = 0;
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) err = errno;
    if (!err && keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) err = errno;
    if (::close(fd.release()) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return fail(quoted_error(label, shown, system_text(err)));
    }
    return {};
}

std::string truncate_utf8(std::string text) {
    if (text.size() <= kOutputLimit) return text;
    size_t cut = kOutputLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n\xE2\x80\xA6[truncated]";
    return text;
}

fs::path canonical_or_parent(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path& p = ec ? path : absolute;
    if (auto real = fs::canonical(p, ec); !ec) return real;
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    if (auto real = fs::canonical(parent, ec); !ec) return real / p.filename();
    return parent / p.filename();
}

std::optional<std::string> check_write_allowed(std::string_view path, std::string_view label) {
    // The guard keeps the file tools to the ticket's files; run_shell does not
    // consult it, so it is a statement of the ticket's bounds to the model, not
    // a sandbox.
    auto raw = env::value("BREK_AGENT_FILES");
    if (!raw) return std::nullopt;
    std::vector<fs::path> allowed;
    size_t start = 0;
    while (start <= raw->size()) {
        const size_t comma = raw->find(',', start);
        const std::string piece = text::trim(
            std::string_view(*raw).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) allowed.push_back(canonical_or_parent(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (allowed.empty()) return std::nullopt;
    const fs::path wanted = canonical_or_parent(fs::path(std::string(path)));
    for (const auto& a : allowed)
        if (a == wanted) return std::nullopt;
    return "BLOCKED: " + std::string(label) + " refused. '" + std::string(path) +
           "' is outside this ticket's file(s): " + *raw +
           ". Do not work around this with run_shell or another tool. If the goal needs that file, stop now and reply "
           "with one line starting with BLOCKED that names the file the change belongs in.";
}

ToolResult dispatch_native(std::string_view name, const json& arguments) {
    if (name == "read_file") {
        const std::string path = TOOL_TRY(str_arg(arguments, "path"));
        std::string bytes = TOOL_TRY(read_limited(path, kTextLimit, "read_file"));
        if (!text::is_valid_utf8(bytes))
            return error("read_file '" + path + "': not valid UTF-8 (" + providers::utf8_fault(bytes) +
                         "); use read_binary");
        return ok(std::move(bytes));
    }
    if (name == "read_binary") {
        const std::string path = TOOL_TRY(str_arg(arguments, "path"));
        const std::string bytes = TOOL_TRY(read_limited(path, kBinaryLimit, "read_binary"));
        return ok("{\"bytes\":" + std::to_string(bytes.size()) + ",\"data_base64\":\"" + base64::encode(bytes) + "\"}");
    }
    if (name == "write_file") {
        const std::string path = TOOL_TRY(str_arg(arguments, "path"));
        GUARD(path, "write_file");
        const std::string content = TOOL_TRY(str_arg(arguments, "content"));
        if (content.size() > kTextLimit) return error(size_message("write_file", path, content.size(), kTextLimit));
        TOOL_TRY_VOID(atomic_write(path, content, "write_file"));
        return ok("wrote " + std::to_string(content.size()) + " bytes to " + path);
    }
    if (name == "write_binary") {
        const std::string path = TOOL_TRY(str_arg(arguments, "path"));
        GUARD(path, "write_binary");
        const std::string encoded = TOOL_TRY(str_arg(arguments, "data_base64"));
        auto decoded = base64::decode(encoded);
        if (!decoded) return error("write_binary '" + path + "': invalid base64 (" + decoded.error().message + ")");
        if (decoded->size() > kBinaryLimit)
            return error(size_message("write_binary", path, decoded->size(), kBinaryLimit));
        TOOL_TRY_VOID(atomic_write(path, *decoded, "write_binary"));
        return ok("wrote " + std::to_string(decoded->size()) + " bytes to " + path);
    }
    if (name == "edit_file") {
        const std::string path = TOOL_TRY(str_arg(arguments, "path"));
        GUARD(path, "edit_file");
        const std::string old_string = TOOL_TRY(str_arg(arguments, "old_string"));
        const std::string new_string = TOOL_TRY(str_arg(arguments, "new_string"));
        std::string text = TOOL_TRY(read_limited(path, kTextLimit, "edit_file"));
        if (!text::is_valid_utf8(text))
            return error("edit_file '" + path + "': not valid UTF-8 (" + providers::utf8_fault(text) + ")");
        size_t count = 0;
        size_t first = std::string::npos;
        if (!old_string.empty()) {
            for (size_t at = text.find(old_string); at != std::string::npos;
                 at = text.find(old_string, at + old_string.size())) {
                if (count++ == 0) first = at;
            }
        } else {
            // An empty old_string occurs between every pair of characters: never unique.
            count = text.size() + 1;
            first = 0;
        }
        if (count == 0) return error("edit_file '" + path + "': old_string not found");
        if (count > 1)
            return error("edit_file '" + path + "': old_string occurs " + std::to_string(count) +
                         " times \xE2\x80\x94 add context to make it unique");
        text.replace(first, old_string.size(), new_string);
        if (text.size() > kTextLimit)
            return error("edit_file '" + path + "': result exceeds the " + std::to_string(kTextLimit) + "-byte limit");
        TOOL_TRY_VOID(atomic_write(path, text, "edit_file"));
        return ok("edited " + path + " (1 replacement)");
    }
    if (name == "run_shell") return run_shell(TOOL_TRY(str_arg(arguments, "command")));
    if (name == "list_dir") {
        const json* p = arguments.is_object() && arguments.contains("path") ? &arguments["path"] : nullptr;
        return list_dir(p && p->is_string() ? p->get<std::string>() : std::string("."));
    }
    return error("unknown native tool '" + std::string(name) + "'");
}

std::optional<std::string> native_response(std::string_view request) {
    json req = json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.is_object()) return std::nullopt;
    if (req.value("method", json()) != json("tools/call")) return std::nullopt;
    const json name =
        req.contains("params") && req["params"].is_object() ? req["params"].value("name", json()) : json();
    if (!name.is_string() || !is_native(name.get<std::string>())) return std::nullopt;
    json arguments = req["params"].value("arguments", json::object());
    const json id = req.value("id", json());
    const ToolResult result = dispatch_native(name.get<std::string>(), arguments);
    json answer = {
        {"id", id},
        {"jsonrpc", "2.0"},
        {"result",
         {{"content", json::array({{{"type", "text"}, {"text", result.text}}})}, {"isError", result.is_error}}}};
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> agent_mcp_handler(std::string_view request) {
    if (auto answer = native_response(request)) return answer;
    return mcp_handler::handle_request(request);
}

std::optional<std::string> app_mcp_handler(std::string_view request) {
    if (auto answer = native_response(request)) return answer;
    const uint16_t port = g_app_port.load() ? g_app_port.load() : 54322;
    providers::Headers headers{{"Content-Type", "application/json"}};
    if (auto session = env::value("BREK_SESSION_ID")) {
        const std::string trimmed = text::trim(*session);
        if (!trimmed.empty()) headers.emplace_back("X-Brek-Session-Id", trimmed);
    }
    providers::HttpLimits limits;
    limits.total = std::chrono::seconds(150);
    auto response =
        providers::request("POST", "http://127.0.0.1:" + std::to_string(port) + "/mcp", headers, request, limits);
    if (!response || response->status >= 400) return mcp_handler::handle_request(request);
    if (response->body.empty() || !text::is_valid_utf8(response->body)) return std::nullopt;
    return std::move(response->body);
}

Result<std::string> resolve_agent_binary() {
    std::vector<fs::path> candidates;
    if (auto explicit_bin = env::value("BREK_AGENT_BIN")) candidates.emplace_back(*explicit_bin);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back(exe.parent_path() / "../Resources/brek-agent");
        candidates.push_back(exe.parent_path() / "brek-agent");
    }
    const fs::path checkout = fs::path(env::value("HOME").value_or("")) / "projects" / "brek-terminal";
    candidates.push_back(checkout / "build" / "src" / "bin" / "brek-agent");
    candidates.push_back(checkout / "build-debug" / "src" / "bin" / "brek-agent");
    for (const auto& c : candidates)
        if (fs::is_regular_file(c, ec)) return text::utf8_lossy(c.native());
    return fail(
        "brek-agent binary not found (set BREK_AGENT_BIN, or build it: "
        "cmake --build build --target brek-agent)");
}

Result<void> validate_delivery_tools(const json& tools) {
    auto find = [&](std::string_view name) -> const json* {
        if (!tools.is_array()) return nullptr;
        for (const auto& t : tools)
            if (t.is_object() && t.value("name", json()) == json(name)) return &t;
        return nullptr;
    };
    for (const char* name : {"search_sessions", "converse", "delivery_status", "resolve_delivery"})
        if (!find(name))
            return fail("agent MCP discovery is missing required delivery tool '" + std::string(name) + "'");
    const json* converse = find("converse");
    const json* node = converse;
    for (const char* key : {"inputSchema", "properties", "message_id", "type"}) {
        if (!node->is_object() || !node->contains(key)) {
            node = nullptr;
            break;
        }
        node = &(*node)[key];
    }
    if (!node || *node != json("string")) return fail("agent MCP converse schema lacks stable message_id");
    return {};
}

namespace detail {
void set_app_port(uint16_t port) {
    g_app_port = port;
}
void set_shell_time_limit(std::chrono::milliseconds limit) {
    g_shell_limit_ms = limit.count();
}
}  // namespace detail

}  // namespace brek::harness_tools
