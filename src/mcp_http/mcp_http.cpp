#include "mcp_http/mcp_http.h"

#include "base/log.h"
#include "base/text.h"
#include "caller_proof/caller_proof.h"
#include "fleet_link/fleet_link.h"
#include "http_server/http_server.h"
#include "machine/machine.h"
#include "mcp_handler/context.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_http/reconnect.h"
#include "mcp_http/rewrite.h"
#include "voice_tool/voice_tool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>

namespace brek::mcp_http {

namespace {

using json = nlohmann::json;
using http_server::Request;
using http_server::Response;

constexpr const char* kLog = "mcp-http";
constexpr size_t kMaxNonce = 128;

std::mutex s_mu;
std::unique_ptr<http_server::Server> s_server;

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Error";
    }
}

Response answer(int status, std::string body) {
    Response r = Response::json(status, std::move(body));
    r.reason = reason_of(status);
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

Response preflight() {
    Response r;
    r.raw =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return r;
}

bool origin_allowed(const std::string& origin, uint16_t port) {
    const std::string lowered = text::ascii_lower(origin);
    const std::string p = ":" + std::to_string(port);
    for (const char* scheme : {"http://", "https://"}) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
            if (lowered == std::string(scheme) + host + p) return true;
        }
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The nonce of GET /health?nonce=..., when the probe is well formed.
std::optional<std::string> health_nonce(std::string_view target) {
    const auto q = target.find('?');
    if (target.substr(0, q) != "/health" || q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = item.find('=');
        auto name = percent_decode(item.substr(0, eq));
        if (!name || *name != "nonce") continue;
        if (eq == std::string_view::npos) return std::nullopt;  // the first nonce has no value
        auto value = percent_decode(item.substr(eq + 1));
        if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
        size_t chars = 0;
        for (unsigned char c : *value) chars += (c & 0xC0) != 0x80;
        if (chars > kMaxNonce) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Whether the process serves the fleet node's control socket: only that
// process may vouch for the Mac a relayed call comes from.
bool is_fleet_node(pid_t pid) {
    auto dir = fleet_link::fleet_dir();
    if (!dir || pid <= 0) return false;
    const std::string path = (*dir / "control.sock").string();
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::vector<std::string> inodes;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
        if (name == path && state == "01") inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto target = std::filesystem::read_symlink(it->path(), ec);
        if (!ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
        ec.clear();
    }
    return false;
}

// An owner reference names the caller on the computer it calls from. One that
// names a session of this computer would let a peer speak as that session.
bool names_another_computer(std::string_view ref) {
    const size_t slash = ref.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    const std::string_view machine = machine::trim(ref.substr(0, slash));
    if (machine::is_local(machine)) return false;
    const auto self = fleet_link::self_name();
    return !self || machine != *self;
}

// A session id that a tools/call's arguments name, as a number (whole or decimal text).
std::optional<int64_t> claimed_in_arguments(const json& request) {
    auto params = request.find("params");
    if (params == request.end() || !params->is_object()) return std::nullopt;
    auto arguments = params->find("arguments");
    if (arguments == params->end() || !arguments->is_object()) return std::nullopt;
    for (const char* key : {"from_session_id", "from_id"}) {
        auto it = arguments->find(key);
        if (it == arguments->end()) continue;
        if (it->is_number_integer()) return it->get<int64_t>();
        if (it->is_string()) {
            if (auto n = mcp_handler::parse_decimal(text::trim(it->get_ref<const std::string&>()), true)) return n;
        }
    }
    return std::nullopt;
}

bool same_session(int64_t claimed, std::optional<int64_t> proven) {
    return proven && claimed == *proven;
}

// A refusal the agent reads: a tool result for a tools/call with an id, else a 403.
Response refuse(const json& request, const std::string& sentence) {
    log::warn(kLog, "mcp-http: {}", sentence);
    auto id = request.find("id");
    auto method = request.find("method");
    if (id != request.end() && method != request.end() && *method == "tools/call") {
        json out = json::object();
        out["id"] = *id;
        out["jsonrpc"] = "2.0";
        out["result"] = mcp_handler::tool_result(false, sentence);
        return answer(200, out.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return answer(403, json{{"error", sentence}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

Response process(const Request& request, const Options& options, uint16_t port) {
    // Who is calling, as the connection proves it: only this user's processes are served.
    auto proven = caller_proof::prove_tcp(request.peer, request.local);
    if (!proven) {
        log::warn(kLog, "mcp-http: refused caller at {}: {}", request.peer.to_string(), proven.error().message);
        return answer(403, "{\"error\":\"caller not allowed\"}");
    }
    const caller_proof::ProvenCaller& caller = *proven;
    if (!text::is_valid_utf8(request.body) || !text::is_valid_utf8(request.target) ||
        !text::is_valid_utf8(request.method))
        return answer(400, "{\"error\":\"invalid request\"}");
    if (auto origin = request.header("Origin"); origin && !origin->empty() && !origin_allowed(*origin, port))
        return answer(403, "{\"error\":\"origin not allowed\"}");
    if (request.method == "GET") {
        if (auto nonce = health_nonce(request.target)) {
            json health = json::object();
            health["service"] = "brek-mcp";
            health["protocol_version"] = 1;
            health["epoch"] = epoch();
            health["nonce"] = *nonce;
            return answer(200, health.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    if (request.method == "OPTIONS") return preflight();
    const std::string& target = request.target;
    if (request.method != "POST" || !(target == "/mcp" || target.starts_with("/mcp/")))
        return answer(404, "{\"error\":\"not found\"}");
    std::string category;
    if (target.starts_with("/mcp/")) category = target.substr(5, target.find('?') == std::string::npos
                                                                        ? std::string::npos
                                                                        : target.find('?') - 5);

    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("jsonrpc") || body["jsonrpc"] != "2.0" ||
        !body.contains("method") || !body["method"].is_string())
        return answer(400, "{\"error\":\"invalid JSON-RPC request\"}");

    // A call relayed from another Mac names that Mac. An agent in one of our
    // panes cannot speak for another machine; a process outside them (the
    // fleet node, or curl that a peer runs over ssh) can, and its origin then
    // never counts as this Mac: tools that act on this Mac refuse it, and
    // relays and spawns take it only from a member of the fleet.
    std::optional<std::string> origin;
    // The owner reference of a call the fleet node carried here: it names the
    // original caller on its own Mac (the voice tool speaks as it). From anyone
    // else, curl under sshd included, the header names nobody.
    std::optional<std::string> carried_ref;
    if (auto origin_machine = request.header("X-Brek-Origin-Machine"); origin_machine) {
        const std::string named(text::trim_unicode(*origin_machine));
        if (caller.session_id || caller.false_claim)
            return refuse(body, "Refused: a call for another Mac (X-Brek-Origin-Machine " + *origin_machine +
                                    ") is accepted only from a proven fleet peer, not from an agent on this Mac.");
        if (named.empty() || named == "local" || named == "host")
            return refuse(body, "Refused: a relayed call must name the Mac it comes from (X-Brek-Origin-Machine '" +
                                    *origin_machine + "').");
        origin = named;
        const bool vouched = is_fleet_node(caller.pid);
        log::info(kLog, "mcp-http: call relayed from {} ({})", named,
                  vouched ? "vouched for by the fleet node" : "claimed, not vouched for");
        if (std::string ref = text::trim(request.header("X-Brek-Owner-Ref").value_or(""));
            vouched && names_another_computer(ref))
            carried_ref = std::move(ref);
    }


    if (caller.false_claim) return refuse(body, "Refused: " + *caller.false_claim);
    const std::string header = request.header("X-Brek-Session-Id").value_or("");
    if (auto claimed = mcp_handler::parse_decimal(text::trim(header), true);
        claimed && !same_session(*claimed, caller.session_id))
        return refuse(body, caller_proof::refusal(*claimed, caller));
    if (auto claimed = claimed_in_arguments(body); claimed && !same_session(*claimed, caller.session_id))
        return refuse(body, caller_proof::refusal(*claimed, caller));

    // The request is parsed once: stamped, handled and answered as JSON.
    if (caller.session_id) stamp_session_id(body, *caller.session_id);
    stamp_owner_ref(body, request.header("X-Brek-Owner-Ref").value_or(""));
    // Only the relay entry names a Mac a call is made for; a local caller's claim is dropped.
    if (auto params = body.find("params"); params != body.end() && params->is_object() && body["method"] == "tools/call") {
        if (auto arguments = params->find("arguments"); arguments != params->end() && arguments->is_object())
            arguments->erase("origin_machine");
        if (origin) {
            json& args = (*params)["arguments"];
            if (args.is_null()) args = json::object();
            if (args.is_object()) args["origin_machine"] = *origin;
        }
    }

    std::optional<std::string> result;
    voice_tool::CarriedOwnerRef carried(carried_ref);
    if (options.handle) {
        result = options.handle(mcp_handler::write_answer(body), category);
    } else {
        mcp_handler::RequestSource source;
        // A relayed call has no session of ours behind it: only its origin speaks for it.
        source.proven = !origin;
        source.pid = caller.pid;
        source.category = category;
        if (auto out = mcp_handler::handle_json(body, source)) {
            if (auto confirmation = speak_marked(*out)) out = std::move(confirmation);
            result = mcp_handler::write_answer(*out);
        }
    }

    if (result) {
        if (result->find("session_name") != std::string::npos &&
            result->find("\\\"named\\\":true") != std::string::npos) {
            if (auto renamed = SESSION_RENAMED.get()) (*renamed)();
        }
        return answer(200, options.handle ? handle_speak_marker(*result) : std::move(*result));
    }
    auto id = body.find("id");
    if (id != body.end() && (id->is_number() || id->is_string()))
        return answer(200, "{\"jsonrpc\":\"2.0\",\"id\":" + mcp_handler::write_answer(*id) +
                               ",\"error\":{\"code\":-32603,\"message\":\"handler returned no response\"}}");
    return answer(204, "");
}

}  // namespace

std::string epoch() {
    static const std::string value = [] {
        std::random_device rd;
        std::string out;
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() & 15]);
        return out;
    }();
    return value;
}

Result<void> start(Options options) {
    stop();
    http_server::Options server_options;
    server_options.port = options.port;
    server_options.name = "mcp-http";
    server_options.too_large = answer(413, "{\"error\":\"request too large\"}");
    server_options.malformed = answer(400, "{\"error\":\"invalid request\"}");
    // The caller is proven per request (this user's process, and its session) in process().
    server_options.admit = [](const Request&) { return std::optional<Response>(); };
    // Each time the listener is ready (at start and after a restart) agents that gave up on us are told to come back.
    server_options.on_ready = [](uint16_t, int64_t) { reconnect::start(); };
    auto port_cell = std::make_shared<std::atomic<uint16_t>>(options.port);
    auto server = http_server::Server::start(server_options, [options, port_cell](const Request& request) {
        return process(request, options, port_cell->load());
    });
    if (!server) {
        log::error(kLog, "Failed to create listener: {}", server.error().message);
        return std::unexpected(server.error());
    }
    *port_cell = (*server)->port();
    {
        std::lock_guard lock(s_mu);
        s_server = std::move(*server);
    }
    return {};
}

void stop() {
    std::unique_ptr<http_server::Server> old;
    {
        std::lock_guard lock(s_mu);
        old = std::move(s_server);
    }
    if (old) old->stop();
    reconnect::stop();
}

uint16_t port() {
    std::lock_guard lock(s_mu);
    return s_server ? s_server->port() : 0;
}

size_t open_connections() {
    std::lock_guard lock(s_mu);
    return s_server ? s_server->open_connections() : 0;
}

namespace detail {
void fail_listener(std::string reason) {
    std::lock_guard lock(s_mu);
    if (s_server) s_server->fail_listener(std::move(reason));
}
}  // namespace detail

}  // namespace brek::mcp_http
