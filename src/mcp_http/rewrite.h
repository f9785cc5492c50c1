#pragma once
// Text-to-text rewrites the tool server's front door applies around the core's
// handler: stamping the proven caller and the owner reference into tools/call
// arguments, rendering a request's id, and turning an answer marked for
// speaking into speech and a short confirmation. Input that is not in the
// expected shape comes back unchanged.

#include "base/hook.h"

#include <nlohmann/json.hpp>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_http {

std::string inject_session_id(const std::string& request, std::string_view session_id);
std::string inject_owner_ref(const std::string& request, std::string_view owner_ref);
// The id as JSON text (numbers and strings only); nothing otherwise.
std::optional<std::string> request_id(std::string_view request);
// "__SPEAK__:<text>" as the first content text: the text is spoken and the
// agent gets "Speaking: \"<first 100 characters>\"".
std::string handle_speak_marker(const std::string& answer);

// The same rewrites on a request or answer already parsed (the front door
// parses each request once): true when the request was changed.
bool stamp_session_id(nlohmann::json& request, int64_t session_id);
bool stamp_owner_ref(nlohmann::json& request, std::string_view owner_ref);
// The confirmation replacing an answer marked for speaking (the speech is
// handed to SPEAK); nothing for an answer without the mark.
std::optional<nlohmann::json> speak_marked(const nlohmann::json& answer);

// Where speech goes; the application installs its voice when it starts.
extern Hook<void(const std::string& text)> SPEAK;
// Told when a tool answer says a session was renamed (the app refreshes its names).
extern Hook<void()> SESSION_RENAMED;

}  // namespace brek::mcp_http
