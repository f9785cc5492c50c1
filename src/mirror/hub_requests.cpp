#include "mirror/hub_requests.h"

#include "base/json.h"

#include <fmt/format.h>

namespace brek::mirror {
namespace {

MeshResponse terminal_error(const std::string& session_id, std::string message) {
    return MeshResponse{{"type", "terminal_error"}, {"session_id", session_id}, {"message", std::move(message)}};
}

MeshResponse ok() { return MeshResponse{{"type", "ok"}}; }

// The request's session id, or the terminal_error that names what is missing.
Result<std::string> session_of(const nlohmann::json& request) {
    if (auto id = json::text_member(request, "session_id")) return std::move(*id);
    return fail("malformed terminal request: `session_id` must be text");
}

Result<uint16_t> u16_of(const nlohmann::json& request, const char* key) {
    if (auto n = json::u16_member(request, key)) return *n;
    return fail(fmt::format("malformed terminal request: `{}` must be a number from 0 to 65535", key));
}

}  // namespace

MeshResponse handle_subscribe_request(ConnectionId connection, Subscriber sender, const nlohmann::json& request) {
    auto id = session_of(request);
    if (!id) return terminal_error("", id.error().message);
    auto answer = subscribe(*id, connection, std::move(sender));
    if (!answer) return terminal_error(*id, answer.error().message);
    return std::move(*answer);
}

std::optional<MeshResponse> dispatch(ConnectionId connection, const nlohmann::json& request) {
    if (!request.is_object()) return std::nullopt;
    auto type_it = request.find("type");
    if (type_it == request.end() || !type_it->is_string()) return std::nullopt;
    const std::string type = type_it->get<std::string>();

    if (type == "list_terminals") {
        MeshResponse terminals = MeshResponse::array();
        for (const auto& t : list_terminals()) terminals.push_back(to_json(t));
        return MeshResponse{{"type", "terminal_list"}, {"terminals", std::move(terminals)}};
    }
    if (type != "terminal_subscribe" && type != "terminal_unsubscribe" && type != "terminal_input" &&
        type != "terminal_resize" && type != "terminal_attach")
        return std::nullopt;

    auto id = session_of(request);
    if (!id) return terminal_error("", id.error().message);
    if (type == "terminal_subscribe")
        return terminal_error(*id, "internal: terminal_subscribe handled by connection layer");
    if (type == "terminal_unsubscribe") {
        unsubscribe(*id, connection);
        return ok();
    }
    if (type == "terminal_input") {
        auto it = request.find("bytes_b64");
        if (it == request.end() || !it->is_string()) return terminal_error(*id, "invalid base64: `bytes_b64` must be text");
        auto bytes = decode_base64(it->get<std::string>());
        if (!bytes) return terminal_error(*id, fmt::format("invalid base64: {}", bytes.error().message));
        auto done = handle_input(*id, connection, *bytes);
        return done ? ok() : terminal_error(*id, done.error().message);
    }
    if (type == "terminal_resize") {
        auto cols = u16_of(request, "cols");
        auto rows = u16_of(request, "rows");
        if (!cols) return terminal_error(*id, cols.error().message);
        if (!rows) return terminal_error(*id, rows.error().message);
        auto done = handle_resize(*id, connection, *cols, *rows);
        return done ? ok() : terminal_error(*id, done.error().message);
    }
    return MeshResponse{{"type", "terminal_attach_started"}, {"session_id", *id}, {"status", handle_terminal_attach(*id)}};
}

}  // namespace brek::mirror
