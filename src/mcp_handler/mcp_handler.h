#pragma once
// The request side of the agent tool server: one JSON-RPC 2.0 request text in,
// the answer text (or none) out. initialize, ping and tools/list are answered
// here; tools/call goes to the dispatcher, which finds the caller, applies the
// chat-channel gate and routes the call to its tool's handler. No state is
// kept between requests; any number may run at once.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_handler {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "brek-terminal";
inline constexpr const char* kServerVersion = "0.2.0";

std::optional<std::string> handle_request(std::string_view request);
// The category is accepted and not used.
std::optional<std::string> handle_request_with_category(std::string_view request, std::string_view category);
// A call relayed by another Mac: its tools/call arguments carry origin_machine.
std::optional<std::string> handle_request_with_origin(std::string_view request, std::string_view origin_machine);
// The request as the origin form hands it on: a tools/call's object arguments
// (an empty object when absent) carry origin_machine; nothing for text that is no JSON.
std::optional<std::string> with_origin(std::string_view request, std::string_view origin_machine);

nlohmann::json error_response(const nlohmann::json& id, int64_t code, std::string_view message);

// ~/.brek/chat_channels.on exists, or BREK_CHAT_CHANNELS is exactly "1"; read afresh each time.
bool chat_channels_on();
// whatsapp_send and chat_messages, bare or with the brek_ prefix.
bool is_chat_channel_tool(std::string_view name);

// One tools/call: `id` is null when the request had none (the answer then carries null).
nlohmann::json handle_tools_call(const std::optional<nlohmann::json>& id, const nlohmann::json& params);

// A handler's outcome as the MCP tool result ("__IMAGE_PNG__:" success texts become image items).
nlohmann::json tool_result(bool ok, const std::string& text);

}  // namespace brek::mcp_handler
