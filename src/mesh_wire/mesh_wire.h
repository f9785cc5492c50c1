#pragma once
// The mesh hub's wire format: every request and every response is one JSON
// object tagged by "type", its members beside the tag in a fixed order. Both
// directions are table-driven from one catalogue each, so a tag's members,
// their types and their presences are stated once and the encoder, the decoder
// and the handlers read the same list.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::agent_inbox {
struct InboxEntry;
}

namespace brek::mesh {

using Json = nlohmann::ordered_json;
// A response as it travels through an outbox: its members already in wire
// order (the terminal mirror queues the same type).
using MeshResponse = Json;

enum class MeshRole { Engineer, Manager };
// "manager" exactly gives Manager; any other text Engineer.
MeshRole role_from_str(std::string_view text);
std::string_view role_word(MeshRole role);   // "engineer" / "manager"
std::string_view role_debug(MeshRole role);  // "Engineer" / "Manager"

// One decoded request. `members` holds every member of the tag's catalogue
// entry in catalogue order: defaulted members filled with their defaults,
// optional members that were not given as null.
struct MeshRequest {
    std::string type;
    Json members = Json::object();

    const std::string& text(const char* key) const;
    std::optional<std::string> opt_text(const char* key) const;
    int64_t integer(const char* key) const;
    std::optional<int64_t> opt_integer(const char* key) const;
    uint64_t uinteger(const char* key) const;
    MeshRole role(const char* key) const;
    const Json& value(const char* key) const;
};

// Builds a request in-process: the given members are checked and completed
// exactly as the decoder would (an in-process caller gets the same rules).
Result<MeshRequest> make_request(std::string_view type, const Json& members = Json::object());

// Reads one request from the text of one JSON object.
Result<MeshRequest> decode_request(std::string_view text);
// Compact JSON: "type" first, then every catalogue member, optionals as null.
Result<std::string> encode_request(const MeshRequest& request);

// The 31 request tags, in catalogue order.
const std::vector<std::string>& request_tags();

// Compact JSON of a response in its catalogue's order: null-marked members
// written as null when missing, omit-marked ones dropped, numbers that are not
// finite written as null. An unknown tag or a member of the wrong type fails.
Result<std::string> encode_response(const MeshResponse& response);
// Reads a response by the reading rules (required members, types, no duplicates).
Result<MeshResponse> decode_response(std::string_view text);

// Responses the hub's own handlers make.
namespace reply {
MeshResponse ok();
MeshResponse pong();
MeshResponse error(std::string message);
MeshResponse registered(std::string session);
MeshResponse subscribed(std::string stream_id);
MeshResponse gap(std::string stream_id, int64_t since_id);
MeshResponse inbox_row(std::string stream_id, const agent_inbox::InboxEntry& row);
MeshResponse terminal_error(std::string session_id, std::string message);
MeshResponse health(std::string epoch, std::string nonce);
MeshResponse transcript_delta(std::string session, std::string machine, std::optional<int64_t> session_id,
                              uint64_t seq, std::string source, double timestamp, std::string content);
}  // namespace reply

// One registered session as the hub lists it.
struct MeshNode {
    int64_t id = 0;
    std::string session;
    std::string machine;
    std::string project;
    MeshRole role = MeshRole::Engineer;
    uint64_t registered_at = 0;
    uint64_t last_seen = 0;
};
Json node_to_json(const MeshNode& node);

}  // namespace brek::mesh
