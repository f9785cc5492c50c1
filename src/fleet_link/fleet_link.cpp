#include "fleet_link/fleet_link.h"

#include "base/base64.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "machine/machine.h"
#include "owner_ref_match/owner_ref_match.h"
#include "session_db/session_db.h"
#include "session_log/records.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brek::fleet_link {

using json = nlohmann::json;

namespace {

std::string system_error_text(int err) { return std::strerror(err); }

// The roster's entries; none when the file is absent, `unparsable` set when "roster" is text that is not JSON.
json roster_entries(bool* unparsable = nullptr) {
    auto dir = fleet_dir();
    if (!dir) return json::array();
    auto doc = read_json(*dir / "state" / "fleet" / "roster.json");
    if (!doc) return json::array();
    const json* body = brek::json::member(*doc, "roster");
    if (!body) return json::array();
    json parsed;
    if (body->is_string()) {
        parsed = json::parse(body->get<std::string>(), nullptr, false);
        if (parsed.is_discarded()) {
            if (unparsable) *unparsable = true;
            return json::array();
        }
        body = &parsed;
    }
    const json* entries = brek::json::member(*body, "entries");
    return entries && entries->is_array() ? *entries : json::array();
}

std::string rpc_text(const json& request) { return request.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whole seconds × 1000 plus the sub-second part in whole milliseconds.
uint64_t timeout_ms(std::chrono::nanoseconds timeout) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto sub = timeout - secs;
    return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(sub.count() / 1'000'000);
}

// One line (newline kept) or everything up to the end of the stream.
Result<std::string> read_line(int fd) {
    std::string line;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (n == 0) return line;
        const std::string_view got(buf, static_cast<size_t>(n));
        const auto nl = got.find('\n');
        line.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1));
        if (line.size() > kMaxReplyLine + 1)
            return fail(fmt::format("the fleet node's answer is longer than {} bytes", kMaxReplyLine));
        if (nl != std::string_view::npos) return line;
    }
}

}  // namespace

std::optional<int64_t> signed_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (negative) return n == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

std::optional<std::filesystem::path> fleet_dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".brek" / "fleet";
}

std::optional<json> read_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto parsed = brek::json::parse(s.str());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> self_name() {
    auto dir = fleet_dir();
    if (!dir) return std::nullopt;
    auto doc = read_json(*dir / "state" / "fleet" / "self.json");
    if (!doc) return std::nullopt;
    auto name = brek::json::text_member(*doc, "name");
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::string sender_name() {
    if (auto name = self_name()) return *name;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
        std::string h(host);
        if (h.ends_with(".local")) h.resize(h.size() - 6);
        if (!h.empty()) return h;
    }
    return "this Mac";
}

std::optional<std::string> member_key(std::string_view name) {
    const json entries = roster_entries();
    const json* found = nullptr;
    for (const auto& e : entries) {
        const json* n = brek::json::member(e, "name");
        if (!n || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
        if (found) return std::nullopt;  // a name two members share addresses neither
        found = &e;
    }
    if (!found) return std::nullopt;
    return brek::json::text_member(*found, "static_public_key");
}

std::vector<std::string> peers() {
    const auto me = self_name();
    std::vector<std::string> out;
    for (const auto& e : roster_entries()) {
        const json* n = brek::json::member(e, "name");
        if (!n || !n->is_string()) continue;
        std::string name(text::trim_unicode(n->get_ref<const std::string&>()));
        if (name.empty() || (me && name == *me)) continue;
        if (std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.push_back(std::move(name));
    }
    return out;
}

bool is_peer(std::string_view name) {
    if (!member_key(name)) return false;
    const auto me = self_name();
    return !me || *me != name;
}

std::vector<std::string> hub_names() {
    std::vector<std::string> out;
    for (const auto& e : roster_entries()) {
        auto address = brek::json::text_member(e, "rendezvous_address");
        auto name = brek::json::text_member(e, "name");
        if (address && !address->empty() && name) out.push_back(*name);
    }
    return out;
}

std::string status_error(std::string_view peer, const json& reply, std::string_view body) {
    const std::string text = text::utf8_lossy(body);
    const json* status = brek::json::member(reply, "status");
    if (status && status->is_number_unsigned() && status->get<uint64_t>() != 0)
        return fmt::format("{} answered HTTP {}: {}", peer, status->get<uint64_t>(), text);
    const auto error = brek::json::text_member(reply, "error");
    std::string message = fmt::format(
        "{}'s fleet node answered without an HTTP status: it is not serving Brek's MCP there (its launchd job needs "
        "--serve-mcp). {}",
        peer, error ? *error : text);
    return std::string(text::trim_end_unicode(message));
}

Result<json> rpc_on(std::string_view peer, const json& request, std::string_view owner_ref,
                    std::chrono::nanoseconds timeout) {
    const auto key = member_key(peer);
    if (!key) return fail(fmt::format("{} is not in this machine's fleet roster", peer));
    const auto dir = fleet_dir();
    if (!dir) return fail("no home directory");
    const std::string socket_path = (*dir / "control.sock").string();

    json http = json::object();
    http["service"] = "mcp";
    http["method"] = "POST";
    http["path"] = "/mcp";
    http["headers"] = json::array({json::array({"Content-Type", "application/json"}),
                                   json::array({"X-Brek-Owner-Ref", std::string(owner_ref)}),
                                   json::array({"X-Brek-Origin-Machine", sender_name()})});
    http["body_b64"] = base64::encode(rpc_text(request));

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return fail(system_error_text(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path)
        return fail(fmt::format("this machine's fleet node is not running ({}): {}", socket_path,
                                system_error_text(ENAMETOOLONG)));
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(fmt::format("this machine's fleet node is not running ({}): {}", socket_path,
                                system_error_text(errno)));

    const auto wait = timeout + std::chrono::seconds(10);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    tv.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(wait - std::chrono::seconds(tv.tv_sec)).count());
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(system_error_text(errno));

    json envelope = json::object();
    envelope["to"] = *key;
    envelope["kind"] = "tool";
    envelope["payload"] = json{{"http", std::move(http)}};
    envelope["timeout_ms"] = timeout_ms(timeout);
    if (!send_all(fd.get(), rpc_text(envelope) + "\n")) return fail(system_error_text(errno));

    const std::string line = BREK_TRY(read_line(fd.get()));
    json reply = json::parse(text::trim_unicode(line), nullptr, false);
    if (reply.is_discarded()) return fail(fmt::format("the node answered {}", text::debug_quoted(line)));
    const json* ok = brek::json::member(reply, "ok");
    if (!ok || !ok->is_boolean() || !ok->get<bool>())
        return fail(brek::json::text_member(reply, "error").value_or("the fleet node refused"));

    const json& r = brek::json::member_or_null(reply, "reply");
    const json* status = brek::json::member(r, "status");
    const bool success = status && status->is_number_unsigned() && status->get<uint64_t>() == 200;
    std::string body;
    if (auto b64 = brek::json::text_member(r, "body_b64"); b64 && !b64->empty()) {
        auto decoded = base64::decode(*b64, base64::Strictness::Canonical);
        if (!decoded) return fail(fmt::format("bad body from {}: {}", peer, decoded.error().message));
        body = std::move(*decoded);
    }
    if (!success) return fail(status_error(peer, r, body));
    auto read = brek::json::parse(body);
    if (!read) return fail(fmt::format("{} answered non-JSON: {}", peer, read.error().message));
    json parsed = std::move(*read);
    if (const json* error = brek::json::member(parsed, "error"))
        return fail(fmt::format("{}: {}", peer, rpc_text(*error)));
    return parsed;
}

std::pair<bool, std::string> call_tool_on(std::string_view peer, std::string_view tool, const json& arguments,
                                          std::string_view owner_ref, std::chrono::nanoseconds timeout) {
    json request = json::object();
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "tools/call";
    request["params"] = json{{"arguments", arguments}, {"name", std::string(tool)}};
    auto response = rpc_on(peer, request, owner_ref, timeout);
    if (!response) return {true, response.error().message};
    const json& result = brek::json::member_or_null(*response, "result");
    std::string text;
    if (const json* content = brek::json::member(result, "content"); content && content->is_array() && !content->empty())
        text = brek::json::text_member((*content)[0], "text").value_or("");
    const json* is_error = brek::json::member(result, "isError");
    return {is_error && is_error->is_boolean() && is_error->get<bool>(), std::move(text)};
}

Result<std::optional<std::string>> brek_name_on(std::string_view peer, std::chrono::nanoseconds timeout) {
    const json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}};
    const json response = BREK_TRY(rpc_on(peer, request, "", timeout));
    auto name = brek::json::text_member(brek::json::member_or_null(response, "result"), "fleet_name");
    if (!name || name->empty()) return std::optional<std::string>{};
    return name;
}

namespace {

// The owner a tmux-identity reference names: the one open session that matches it.
std::optional<std::string> owner_of_reference(std::string_view ref) {
    const auto parsed = owner_ref_match::parse(ref);
    if (!parsed) return std::nullopt;
    auto ro = session_db::shared_ro();
    if (!ro) return std::nullopt;
    auto stmt = ro->prepare(owner_ref_match::kCandidateRowsSql);
    if (!stmt || !stmt->bind_all(parsed->native_id, parsed->created)) return std::nullopt;
    std::vector<owner_ref_match::CandidateRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        rows.push_back({stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3), stmt->int64(4) != 0});
    }
    auto id = owner_ref_match::pick(rows, ref, self_name());
    if (!id) return std::nullopt;
    return fmt::format("id:{}", *id);
}

}  // namespace

std::optional<std::string> owner_ref_for(std::string_view owner) {
    if (!owner.starts_with("id:")) return std::nullopt;
    const auto id = signed_decimal(owner.substr(3));
    if (!id) return std::nullopt;
    auto ro = session_db::shared_ro();
    if (!ro) return std::nullopt;
    auto stmt = ro->prepare("SELECT machine_id, tmux_native_id, tmux_created_at FROM tmux_sessions WHERE id = ?1");
    if (!stmt || !stmt->bind(1, *id)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    std::string machine = stmt->text(0);
    const auto native = stmt->text_opt(1);
    const auto created = stmt->int64_opt(2);
    if (!native || native->empty() || !created) return std::nullopt;
    if (machine == "local")
        if (auto name = self_name()) machine = *name;
    return fmt::format("{}/{}@{}", machine, *native, *created);
}

Result<std::string> owner_for_ref(std::string_view ref) {
    const auto at = ref.find("/id:");
    if (at == std::string_view::npos) {
        if (auto owner = owner_of_reference(ref)) return *owner;
        const std::string self = self_name().value_or("this Mac");
        return fail(fmt::format(
            "the voice is on {0}, and {0} has no open session for you ({1}), so you cannot speak there. The user can "
            "move the voice to your Mac, or a Manager on {0} can talk_to you once {0} lists your session.",
            self, ref));
    }
    const std::string_view machine = ref.substr(0, at);
    auto number = signed_decimal(ref.substr(at + 4));
    if (!number) return fail(fmt::format("bad owner_ref {}", ref));
    int64_t id = *number;
    if (id > 0) id = BREK_TRY(session_log::canonical_session_id(id));
    auto row = BREK_TRY(session_log::load_session(id));
    if (!row || row->status == "closed") return fail(fmt::format("session {} is closed or unknown here", id));
    if (machine::canonical(row->machine_id) != machine::canonical(machine))
        return fail(fmt::format("session {} here is on '{}', not on '{}'; refusing to speak as it", id, row->machine_id,
                                machine));
    return fmt::format("id:{}", id);
}

}  // namespace brek::fleet_link
