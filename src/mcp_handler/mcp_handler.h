#pragma once
// The request side of the agent tool server: one JSON-RPC 2.0 request text in,
// the answer text (or none) out. initialize, ping and tools/list are answered
// here; tools/call goes to the dispatcher, which finds the caller, applies the
// chat-channel gate and routes the call to its tool's handler. No state is
// kept between requests; any number may run at once.

#include "base/hook.h"
#include "mcp_handler/tools.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "brek-terminal";
inline constexpr const char* kServerVersion = "0.2.0";

// `source` says what the entry point proved of the caller (nothing for in-process callers).
std::optional<std::string> handle_request(std::string_view request, const RequestSource& source = {});
// The same for a request already parsed (a front door that has read it): the answer as JSON.
std::optional<nlohmann::json> handle_json(const nlohmann::json& request, const RequestSource& source = {});
// An answer as the protocol writes it: compact, members in key order.
std::string write_answer(const nlohmann::json& answer);
// The category is accepted and not used.
std::optional<std::string> handle_request_with_category(std::string_view request, std::string_view category);
// A call relayed by another Mac: its tools/call arguments carry origin_machine.
std::optional<std::string> handle_request_with_origin(std::string_view request, std::string_view origin_machine);
// The request as the origin form hands it on: a tools/call's object arguments
// (an empty object when absent) carry origin_machine; nothing for text that is no JSON.
std::optional<std::string> with_origin(std::string_view request, std::string_view origin_machine);

nlohmann::json error_response(const nlohmann::json& id, int64_t code, std::string_view message);

// This Mac's name in the fleet ("name" of the fleet node's self.json), when it has one.
std::optional<std::string> fleet_name();

// ~/.brek/chat_channels.on exists, or BREK_CHAT_CHANNELS is exactly "1"; read afresh each time.
bool chat_channels_on();
// whatsapp_send and chat_messages, bare or with the brek_ prefix.
bool is_chat_channel_tool(std::string_view name);

// One tools/call: `id` is null when the request had none (the answer then carries null).
nlohmann::json handle_tools_call(const std::optional<nlohmann::json>& id, const nlohmann::json& params,
                                 const RequestSource& source = {}, const ToolTable& table = tool_table());

// What the layers above do around every tool call; each part is installed
// (CALL_HOOKS.update) by the module that owns it when it starts.
struct CallHooks {
    // Every call, refused or not, with the caller's id when from_session_id is a
    // whole number, and whether a front door proved that caller (the hand-over
    // acts only on proven callers).
    std::function<void(std::optional<int64_t> caller, bool proven)> on_tool_call;
    // A caller with a row: a specialist's waiting first facts are saved.
    std::function<void(const session_log::TmuxSessionRecord& caller)> seed_specialist;
    // A caller with a row: the refusal text when it runs in a helper's folder
    // and the helper's manifest lacks the tool; none lets the call go on.
    std::function<std::optional<std::string>(std::optional<std::string_view> project_path, std::string_view tool,
                                             const nlohmann::json& arguments)>
        helper_gate;
};
extern Hook<CallHooks> CALL_HOOKS;

// A handler's outcome as the MCP tool result ("__IMAGE_PNG__:" success texts become image items).
nlohmann::json tool_result(bool ok, const std::string& text);

}  // namespace brek::mcp_handler
