#include "brek_connectivity.h"

#include "base/base64.h"
#include "ffi/conventions.h"
#include "ipc/client.h"
#include "ipc/protocol.h"
#include "local_context.h"
#include "node_client/node_client.h"
#include "peer_auth/peer_auth.h"
#include "process.h"
#include "world/world.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

using brek::Result;
using brek::fail;
using nlohmann::json;

constexpr uint64_t kMaxTimeoutMs = 3'600'000;
constexpr uint64_t kOutputLimit = 16ull << 20;

// Members of a request record: a missing required one or one of the wrong type
// fails the whole parse, as the reader says.
struct Reader {
    const json& value;

    Result<const json*> member(const char* name, bool required) const {
        auto it = value.find(name);
        if (it == value.end() || (!required && it->is_null())) {
            if (required) return fail(std::string("missing field `") + name + "`");
            return static_cast<const json*>(nullptr);
        }
        return &*it;
    }
    Result<std::optional<uint64_t>> number(const char* name, bool required) const {
        auto m = BREK_TRY(member(name, required));
        if (!m) return std::optional<uint64_t>{};
        if (!m->is_number_unsigned() && !(m->is_number_integer() && m->get<int64_t>() >= 0))
            return fail(std::string("invalid type for `") + name + "`: expected an unsigned integer");
        return std::optional<uint64_t>(m->get<uint64_t>());
    }
    Result<std::optional<std::string>> text(const char* name, bool required) const {
        auto m = BREK_TRY(member(name, required));
        if (!m) return std::optional<std::string>{};
        if (!m->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
        return std::optional<std::string>(m->get<std::string>());
    }
    Result<std::vector<std::string>> strings(const char* name) const {
        auto m = BREK_TRY(member(name, true));
        if (!m->is_array()) return fail(std::string("invalid type for `") + name + "`: expected a sequence");
        std::vector<std::string> out;
        for (const auto& v : *m) {
            if (!v.is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
            out.push_back(v.get<std::string>());
        }
        return out;
    }
};

Result<json> parse_object(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail("expected a JSON value: the request is not valid JSON");
    if (!value.is_object()) return fail("invalid type: expected a JSON object");
    return value;
}

// {"code": -1, "error", "stderr": the error in base64, "stdout": ""}.
char* command_failure(const std::string& text) {
    return brek::ffi::json_to_cstring(
        json{{"code", -1}, {"error", text}, {"stderr", brek::base64::encode(text)}, {"stdout", ""}});
}
char* call_failure(const std::string& text) { return brek::ffi::json_to_cstring(json{{"error", text}, {"ok", false}}); }

bool is_tailscale(const std::string& program) {
    std::string last = std::filesystem::path(program).filename().string();
    std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
    return last == "tailscale";
}

Result<json> exec_local(const std::string& text) {
    const auto request = BREK_TRY(parse_object(text));
    const Reader r{request};
    auto argv = BREK_TRY(r.strings("argv"));
    auto timeout = *BREK_TRY(r.number("timeout_ms", true));
    if (argv.empty() || argv[0].empty()) return fail("empty argv");
    if (timeout < 1 || timeout > kMaxTimeoutMs) return fail("timeout must be 1..3600000 ms");
    brek::process::Command command(argv[0]);
    command.add_args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    // The tailnet's program acts as its command-line tool only when told so.
    if (is_tailscale(argv[0])) command.env("TAILSCALE_BE_CLI", "1");
    auto out = brek::process::run(command, "", brek::process::Deadline::after(std::chrono::milliseconds(timeout)),
                                  kOutputLimit);
    if (!out) return fail(out.error().text());
    return json{{"code", out->exit_code().value_or(-1)},
                {"stderr", brek::base64::encode(out->stderr_bytes)},
                {"stdout", brek::base64::encode(out->stdout_bytes)}};
}

Result<brek::ipc::Client> enabled_client() {
    auto client = BREK_TRY(brek::node_client::configured_client());
    if (!client) return fail("connection service is not enabled");
    return brek::ipc::Client(client->socket);
}

uint64_t deadline_of(uint64_t timeout_ms, std::optional<uint64_t> deadline_ms) {
    const uint64_t by_timeout = brek::ipc::now_ms() + timeout_ms;
    return deadline_ms ? std::min(by_timeout, *deadline_ms) : by_timeout;
}

Result<json> send(const brek::ipc::Client& client, std::string id, uint64_t deadline, brek::ipc::Operation op) {
    brek::ipc::Request request;
    request.id = std::move(id);
    request.deadline_ms = deadline;
    request.operation = std::move(op);
    auto response = BREK_TRY(client.request(request));
    return std::move(response).into_result();
}

Result<json> node_call(const std::string& text) {
    const auto call = BREK_TRY(parse_object(text));
    const Reader r{call};
    auto op_json = BREK_TRY(r.member("operation", true));
    auto op = BREK_TRY(brek::ipc::decode_operation(*op_json));
    const auto timeout = *BREK_TRY(r.number("timeout_ms", true));
    const auto deadline_ms = BREK_TRY(r.number("deadline_ms", false));
    auto request_id = BREK_TRY(r.text("request_id", false));
    auto machine = BREK_TRY(r.member("machine", false));
    if (timeout < 1 || timeout > kMaxTimeoutMs) return fail("invalid node call timeout");
    if (machine) {
        auto cfg = brek::node_client::machine_config(*machine);
        if (!cfg) return fail(cfg.error());
        // A machine snapshot pins only the bulk operations, and only to that same remote machine.
        bool pinned = false;
        const std::string revision = cfg->revision.value_or("");
        if (auto* t = std::get_if<brek::ipc::op::Transfer>(&op); t && t->machine_id == cfg->id && !cfg->local) {
            t->expected_revision = revision;
            pinned = true;
        } else if (auto* p = std::get_if<brek::ipc::op::ProvisionTmux>(&op);
                   p && p->machine_id == cfg->id && !cfg->local) {
            p->expected_revision = revision;
            pinned = true;
        }
        if (!pinned) return fail("node call machine snapshot does not match bulk-operation target");
    }
    auto client = BREK_TRY(enabled_client());
    auto result = BREK_TRY(send(client, request_id.value_or(brek::ipc::operation_id()),
                                deadline_of(timeout, deadline_ms), std::move(op)));
    return json{{"ok", true}, {"result", std::move(result)}};
}

Result<json> node_exec(const std::string& text) {
    const auto request = BREK_TRY(parse_object(text));
    const Reader r{request};
    auto machine = BREK_TRY(r.member("machine", true));
    auto argv = BREK_TRY(r.strings("argv"));
    const auto timeout = *BREK_TRY(r.number("timeout_ms", true));
    const auto deadline_ms = BREK_TRY(r.number("deadline_ms", false));
    auto request_id = *BREK_TRY(r.text("request_id", true));
    std::optional<brek::local_context::LocalContext> context;
    if (auto c = BREK_TRY(r.member("local_context", false))) context = BREK_TRY(brek::local_context::LocalContext::from_json(*c));
    bool read_only = false;
    if (auto ro = BREK_TRY(r.member("read_only", false))) {
        if (!ro->is_boolean()) return fail("invalid type for `read_only`: expected a boolean");
        read_only = ro->get<bool>();
    }
    if (timeout < 1 || timeout > kMaxTimeoutMs) return fail("invalid operation timeout");
    auto client = BREK_TRY(enabled_client());
    auto cfg = brek::node_client::machine_config(*machine);
    if (!cfg) return fail(cfg.error());
    if (context && !cfg->local) return fail("local execution context cannot target a remote machine");
    brek::ipc::Operation op;
    if (cfg->local) {
        if (!context) return fail("local caller context missing; command not dispatched");
        brek::ipc::op::ExecuteLocal local;
        local.machine_id = cfg->id;
        local.argv = std::move(argv);
        local.context = std::move(*context);
        local.expected_revision = cfg->revision;
        local.read_only = read_only;
        op = std::move(local);
    } else {
        brek::ipc::op::Execute remote;
        remote.machine_id = cfg->id;
        remote.argv = std::move(argv);
        remote.expected_revision = cfg->revision;
        remote.read_only = read_only;
        op = std::move(remote);
    }
    return send(client, std::move(request_id), deadline_of(timeout, deadline_ms), std::move(op));
}

}  // namespace

extern "C" BREK_EXPORT char* brek_connectivity_epoch(void) {
    return brek::ffi::guard([] { return brek::ffi::cstring_or_null(brek::world::epoch()); });
}

extern "C" BREK_EXPORT char* brek_connectivity_exec(const char* request_json) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request_json);
        if (!text) return nullptr;
        auto result = exec_local(*text);
        return result ? brek::ffi::json_to_cstring(*result) : command_failure(result.error().message);
    });
}

extern "C" BREK_EXPORT char* brek_connectivity_local_context(void) {
    return brek::ffi::guard([]() -> char* {
        auto context = brek::local_context::LocalContext::capture();
        if (!context) return call_failure(context.error().message);
        return brek::ffi::json_to_cstring(json{{"context", context->to_json()}, {"ok", true}});
    });
}

extern "C" BREK_EXPORT int32_t brek_connectivity_local_origin(const char* origin, int32_t port) {
    return brek::ffi::guard([&]() -> int32_t {
        std::optional<std::string> text;
        if (origin) {
            text = brek::ffi::arg_text(origin);
            if (!text) return 0;
        }
        brek::peer_auth::SocketAddress local{brek::peer_auth::IpAddress::v4(127, 0, 0, 1),
                                             static_cast<uint16_t>(port & 0xffff)};
        std::optional<std::string_view> view;
        if (text) view = *text;
        return brek::peer_auth::allows_origin(brek::peer_auth::Local{}, view, local) ? 1 : 0;
    });
}

extern "C" BREK_EXPORT char* brek_connectivity_node_call(const char* call_json) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(call_json);
        if (!text) return nullptr;
        auto result = node_call(*text);
        return result ? brek::ffi::json_to_cstring(*result) : call_failure(result.error().message);
    });
}

extern "C" BREK_EXPORT void brek_connectivity_node_cancel(const char* request_id) {
    brek::ffi::guard([&] {
        auto id = brek::ffi::arg_text(request_id);
        if (!id) return;
        auto client = enabled_client();
        if (!client) return;
        (void)send(*client, brek::ipc::operation_id(), brek::ipc::now_ms() + 250, brek::ipc::op::Cancel{*id});
    });
}

extern "C" BREK_EXPORT int32_t brek_connectivity_node_enabled(void) {
    return brek::ffi::guard([]() -> int32_t {
        auto client = brek::node_client::configured_client();
        if (!client) return -1;
        return *client ? 1 : 0;
    });
}

extern "C" BREK_EXPORT char* brek_connectivity_node_exec(const char* request_json) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(request_json);
        if (!text) return nullptr;
        auto result = node_exec(*text);
        return result ? brek::ffi::json_to_cstring(*result) : command_failure(result.error().message);
    });
}
