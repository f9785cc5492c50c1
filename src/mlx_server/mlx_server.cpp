#include "mlx_server/mlx_server.h"

#include "base/env.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "tmux/capture.h"
#include "tmux/paste.h"
#include "tmux/sessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace brek::mlx_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kShortlist[] = {"lfm2-date-mlx", "lfm2-recall-query-mlx", "Qwen3-1.7B-4bit"};
// What the server executable needs beside it when staged by hand.
constexpr const char* kRuntimeBundle = "libbrek_infer.so";
constexpr size_t kReplyCap = 64u << 20;
constexpr const char* kHint = "swap with action:'swap' model:'<name|path>'; stop with action:'stop'";

std::atomic<int> g_probes{60};
std::atomic<int64_t> g_pause_ms{500};

const tmux::Machine& here() {
    static const tmux::Machine local = tmux::Machine::local();
    return local;
}

std::string home_text() {
    return env::value("HOME").value_or("");
}

bool holds_config(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "config.json", ec);
}

// Steps 1 and 2 of the lookup: an absolute folder, or a plain name under a
// model root. A relative path is never taken against whatever folder the
// application runs in, and a name cannot climb out of its root.
std::optional<std::string> find_model(const std::string& name) {
    if (name.empty() || text::has_control_char(name)) return std::nullopt;
    const fs::path as_path(name);
    if (as_path.is_absolute()) {
        if (holds_config(as_path)) return name;
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    std::vector<fs::path> roots;
    if (const std::string home = home_text(); !home.empty()) roots.push_back(fs::path(home) / "models");
    if (auto data = paths::app_support_dir()) roots.push_back(*data / "models");
    for (const auto& root : roots)
        if (holds_config(root / name)) return (root / name).string();
    return std::nullopt;
}

std::optional<uint16_t> state_port(const json& state) {
    const auto p = state.find("port");
    if (p == state.end() || !p->is_number_integer() || p->get<int64_t>() < 0 || p->get<int64_t>() > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(p->get<int64_t>());
}

std::optional<fs::path> find_executable() {
    std::error_code ec;
    if (auto bin = env::value("BREK_MLX_SERVER_BIN"); bin && !bin->empty() && fs::is_regular_file(*bin, ec))
        return fs::path(*bin);
    std::vector<fs::path> places;
    char buf[4096];
    if (const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1); n > 0)
        places.push_back(fs::path(std::string(buf, size_t(n))).parent_path() / "mlx" / "brek-mlx-server");
    if (const std::string home = home_text(); !home.empty()) {
        places.push_back(fs::path(home) / "projects/brek-terminal/vendor/mlx/bin/brek-mlx-server");
        places.push_back(fs::path(home) / "projects/brek-terminal/build/mlx-server/brek-mlx-server");
    }
    for (const auto& p : places)
        if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

Result<uint16_t> free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return fail(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(std::strerror(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(std::strerror(errno));
    return ntohs(addr.sin_port);
}

std::string compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> load_model(uint16_t port, const std::string& folder) {
    auto reply = BREK_TRY(http_req(port, "POST", "/load", compact(json{{"model", folder}})));
    if (reply.status != 200) return fail("swap failed (HTTP " + std::to_string(reply.status) + "): " + reply.body);
    write_state(port, folder);
    return compact(status_json(port, is_healthy(port)));
}

Result<std::string> action_status() {
    const auto state = read_state();
    if (!state) return fail("no mlx-server recorded (state file missing) \u2014 call action:'start'");
    const auto port = state_port(*state);
    if (!port) return fail("state file has no port");
    const auto health = is_healthy(*port);
    if (!health)
        return compact(json{{"note", "state file exists but server not responding; call action:'start' to (re)launch"},
                            {"port", *port},
                            {"running", false},
                            {"session", kSession}});
    return compact(status_json(*port, health));
}

Result<std::string> action_stop() {
    const bool existed = tmux::session_exists(kSession, here());
    (void)tmux::kill_session(kSession, here());
    std::error_code ec;
    fs::remove(state_file(), ec);
    return compact(json{{"session", kSession}, {"stopped", existed}});
}

Result<std::string> action_swap(const json& args) {
    const auto m = args.find("model");
    if (m == args.end() || !m->is_string()) return fail("swap requires 'model'");
    const std::string folder = BREK_TRY(resolve_model_dir(m->get<std::string>()));
    const auto state = read_state();
    if (!state) return fail("no running mlx-server (state file missing) \u2014 call action:'start' first");
    const auto port = state_port(*state);
    if (!port) return fail("state file has no port");
    if (!is_healthy(*port))
        return fail("mlx-server on port " + std::to_string(*port) + " is not responding \u2014 call action:'start'");
    return load_model(*port, folder);
}

Result<std::string> action_start(const json& args) {
    const auto exe = find_executable();
    if (!exe)
        return fail(std::string("brek-mlx-server binary not found (set BREK_MLX_SERVER_BIN, or stage it at "
                                "vendor/mlx/bin/brek-mlx-server with its ") +
                    kRuntimeBundle + " beside it)");
    std::optional<std::string> model;
    if (const auto m = args.find("model"); m != args.end() && m->is_string())
        model = m->get<std::string>();
    else if (const auto names = available_models(); !names.empty())
        model = names.front();
    std::optional<std::string> folder;
    if (model) folder = BREK_TRY(resolve_model_dir(*model));

    if (const auto state = read_state()) {
        if (const auto port = state_port(*state); port && is_healthy(*port)) {
            if (folder) {
                (void)BREK_TRY(http_req(*port, "POST", "/load", compact(json{{"model", *folder}})));
                write_state(*port, folder);
            }
            return compact(status_json(*port, is_healthy(*port)));
        }
    }

    if (tmux::session_exists(kSession, here())) (void)tmux::kill_session(kSession, here());
    const uint16_t port = BREK_TRY(free_port());
    if (auto made = tmux::create_session(kSession, std::nullopt, here()); !made) return fail(made.error().message);
    // The folder and the executable reach the server through its environment
    // and its exec, each one single-quoted word for the pane's shell.
    std::string command = "export BREK_MLX_PORT=" + std::to_string(port);
    if (folder) command += " BREK_MLX_MODEL=" + text::shell_quote(*folder);
    command += " && exec " + text::shell_quote(exe->string());
    if (auto sent = tmux::send_command(kSession, command, here()); !sent) return fail(sent.error().message);

    const int probes = g_probes.load();
    const auto pause = std::chrono::milliseconds(g_pause_ms.load());
    for (int i = 0; i < probes; ++i) {
        const auto health = is_healthy(port);
        const bool ready = health && (!folder || (health->contains("model") && (*health)["model"].is_string()));
        if (ready) {
            write_state(port, folder);
            return compact(status_json(port, health));
        }
        std::this_thread::sleep_for(pause);
    }
    const std::string tail = tmux::capture_pane(kSession, 20, here()).value_or("");
    (void)tmux::kill_session(kSession, here());
    return fail("mlx-server did not become healthy on port " + std::to_string(port) + ". Pane tail:\n" + tail);
}

}  // namespace

namespace detail {
void set_health_wait(int probes, std::chrono::milliseconds pause) {
    g_probes.store(probes);
    g_pause_ms.store(pause.count());
}
}  // namespace detail

HttpReply parse_reply(std::string_view bytes) {
    const std::string text = text::utf8_lossy(bytes);
    HttpReply out;
    const std::string_view first_line = std::string_view(text).substr(0, text.find("\r\n"));
    const auto words = text::unicode_words(first_line);
    if (words.size() >= 2) {
        std::string_view code = words[1];
        if (code.starts_with('+')) code.remove_prefix(1);
        uint32_t value = 0;
        const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
        if (ec == std::errc() && end == code.data() + code.size() && !code.empty() && value <= 65535)
            out.status = static_cast<uint16_t>(value);
    }
    if (const auto at = text.find("\r\n\r\n"); at != std::string::npos) out.body = text.substr(at + 4);
    return out;
}

Result<HttpReply> http_req(uint16_t port, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int rc = -1;
    if (fd.open()) {
        do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) return fail("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    timeval rtv{120, 0}, wtv{10, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
    const std::string payload = body.value_or("");
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    for (size_t done = 0; done < req.size();) {
        const ssize_t n = ::send(fd.get(), req.data() + done, req.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::strerror(errno));
        done += size_t(n);
    }
    std::string in;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        in.append(buf, size_t(n));
        // A local server's answers are small; past the cap it is not one of ours.
        if (in.size() > kReplyCap) return fail("reply longer than 64 MiB");
    }
    return parse_reply(in);
}

std::optional<json> is_healthy(uint16_t port) {
    auto reply = http_req(port, "GET", "/health", std::nullopt);
    if (!reply || reply->status != 200) return std::nullopt;
    auto j = json::parse(reply->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

fs::path state_file() {
    return fs::path(home_text()) / ".brek" / "mlx-server.json";
}

std::optional<json> read_state() {
    auto bytes = paths::read_file(state_file(), 1 << 20);
    if (!bytes) return std::nullopt;
    auto j = json::parse(*bytes, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

void write_state(uint16_t port, const std::optional<std::string>& model) {
    const auto file = state_file();
    (void)paths::create_folders(file.parent_path(), 0700);
    const json state{{"model", model ? json(*model) : json(nullptr)}, {"port", port}, {"session", kSession}};
    // Readers elsewhere look for the port at any moment: the file is
    // replaced whole, never seen half-written.
    (void)paths::write_atomic(file, state.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

json status_json(uint16_t port, const std::optional<json>& health) {
    json model = nullptr;
    if (health && health->is_object())
        if (auto m = health->find("model"); m != health->end()) model = *m;
    return {{"running", true},
            {"port", port},
            {"session", kSession},
            {"model", model},
            {"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"},
            {"hint", kHint}};
}

Result<std::string> resolve_model_dir(const std::string& name) {
    if (auto found = find_model(name)) return *found;
    std::string names;
    for (const auto& n : available_models()) names += (names.empty() ? "" : ", ") + n;
    return fail("model '" + name + "' not found (want an MLX dir with config.json, or a known name: " + names + ")");
}

std::vector<std::string> available_models() {
    std::vector<std::string> out;
    for (const char* name : kShortlist)
        if (find_model(name)) out.emplace_back(name);
    return out;
}

Result<std::string> tool_mlx_server(const json& arguments) {
    std::string action = "status";
    if (arguments.is_object())
        if (auto a = arguments.find("action"); a != arguments.end() && a->is_string()) action = a->get<std::string>();
    const json args = arguments.is_object() ? arguments : json::object();
    if (action == "status") return action_status();
    if (action == "models")
        return compact(json{{"available", available_models()},
                            {"note",
                             "Phase 1 shortlist (present on disk). Pass one as 'model' to start/swap; an "
                             "absolute MLX dir path also works."}});
    if (action == "stop") return action_stop();
    if (action == "swap") return action_swap(args);
    if (action == "start") return action_start(args);
    return fail("unknown action '" + action + "' (use start | swap | status | stop | models)");
}

}  // namespace brek::mlx_server
