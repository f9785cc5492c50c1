#pragma once
// The phone pushes: the application's APNs sender (the app holds the signing
// key and the HTTP/2 connection; the core decides what goes to which device),
// the device tokens the phone app reported, and forgetting tokens APNs refused.
// Calling the user: a Manager rings the phone through those pushes, the voice
// bridge waits for the answer, and a bounded call-back may be scheduled.

#include "base/error.h"
#include "base/hook.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::session_log {
struct TmuxSessionRecord;
}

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

namespace brek::manager_call {

// The voice bridge on this computer when nothing else is configured.
inline constexpr std::string_view kDefaultBridge = "http://127.0.0.1:8460";

struct Rang {
    std::string result;
    std::string call_id;
};
struct Unreachable {
    nlohmann::json answer;
};
struct Failed {
    std::string detail;
};
using RingOutcome = std::variant<Rang, Unreachable, Failed>;

// Whether the tool server proved the calling process (only a proven Manager rings).
enum class Caller { Proven, Claimed };

// The `voice` tool's call action: the result text, or the error text for the agent.
std::expected<std::string, std::string> call(const nlohmann::json& arguments, const session_log::TmuxSessionRecord& session,
                                             std::string_view bridge, Caller caller);
RingOutcome ring(const std::string& reason, const std::string& target, const std::string& caller_name, int64_t wait_s,
                 std::string_view bridge);
// The Settings page's test call; JSON text.
std::string test_call(std::string_view bridge);
std::expected<int64_t, std::string> schedule_call_back(const session_log::TmuxSessionRecord& session,
                                                       const std::string& reason, const std::string& when_text);

std::string reason_key(std::string_view reason);
std::optional<std::filesystem::path> state_path();
std::map<std::string, uint32_t> load_state();
void save_state(const std::map<std::string, uint32_t>& callbacks);
// Eight lowercase hex digits from the clock and the process id.
std::string new_call_id();
// The wait a `wait_s` argument asks for, within 10..120 (45 when absent or fractional).
int64_t wait_of(const nlohmann::json& arguments);

// Where a call's beat goes in its project's journal (the journal lives above):
// project id, author, headline, body.
using JournalBeat = void(int64_t, const std::string&, const std::string&, const std::string&);
Hook<JournalBeat>& journal_hook();

}  // namespace brek::manager_call
