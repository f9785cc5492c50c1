#pragma once
// The phone pushes: the application's APNs sender (the app holds the signing
// key and the HTTP/2 connection; the core decides what goes to which device),
// the device tokens the phone app reported, and forgetting tokens APNs refused.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::manager_call {

// The companion phone app's bundle identifier, the topic of its alert pushes
// (VoIP pushes add ".voip"). Must match the app's registration with APNs.
inline constexpr std::string_view kAppTopic = "net.brekterminal.companion";

// Compact JSON request in; malloc'd JSON answer (or null) out, freed by the core.
using ApnsFn = char* (*)(const char* request);

void set_apns_fn(ApnsFn sender);
// The sender's answer as JSON, or why there is none.
Result<nlohmann::json> apns_send(const nlohmann::json& request);

// (token, environment) pairs of a token file in ~/.brek, in byte order of the token.
std::vector<std::pair<std::string, std::string>> tokens_in(std::string_view file_name);
// Rewrites the token file without the token (whole, 0600).
void drop_token(std::string_view file_name, const std::string& token);

}  // namespace brek::manager_call
