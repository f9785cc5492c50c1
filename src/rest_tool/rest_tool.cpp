#include "rest_tool/rest_tool.h"

#include "fleet_status/fleet_status.h"

#include "base/text.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_handler/tools.h"
#include "rest_pass/rest_pass.h"
#include "system_watch/system_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace brek::rest_tool {

using json = nlohmann::json;

namespace {

Hook<Fleet> s_fleet;

constexpr const char* kIds =
    "each session_id is its home Brek's own id, and ids repeat across Breks: act on a row with its home (rest needs "
    "it)";
constexpr size_t kDefaultMax = 3;
constexpr size_t kMostMax = 20;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> trimmed_text(const json& arguments, const char* key) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    std::string t(text::trim_unicode(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

bool scope_here(const json& arguments) {
    auto it = arguments.find("scope");
    return it != arguments.end() && it->is_string() && *it == "here";
}

std::vector<int64_t> protected_ids(const json& arguments) {
    std::vector<int64_t> ids;
    if (auto it = arguments.find("protect_ids"); it != arguments.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
                ids.push_back(v.get<int64_t>());
    return ids;
}

std::optional<int64_t> session_id_of(const json& arguments) {
    auto it = arguments.find("session_id");
    if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<int64_t>();
}

// This Mac's name among its peers: the fleet name, else its display name.
std::string self_name() { return system_watch::local_name(); }

Result<std::string> relay(const std::string& peer, const json& arguments) {
    auto fleet = s_fleet.get();
    if (!fleet || !fleet->call_peer) return fail(fmt::format("no fleet link here: {}'s Brek cannot be reached", peer));
    const std::string answer = BREK_TRY(fleet->call_peer(peer, "rest_agents", arguments));
    auto parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return dump(json{{"answer", answer}});
    return dump(parsed);
}

}  // namespace

void set_fleet(Fleet fleet) { s_fleet.set(std::move(fleet)); }
void detail::reset_fleet() { s_fleet.clear(); }

// The routing and merging rules are the fleet status's; the tool keeps its own shapes.
std::optional<std::string> route(const json& arguments, const std::optional<std::string>& self) {
    return fleet_status::route(arguments, self);
}

Result<std::optional<std::string>> rest_route(const json& arguments, const std::string& self) {
    const auto routed = fleet_status::rest_route(arguments, self);
    if (const auto* refused = std::get_if<fleet_status::RestRefused>(&routed)) return fail(refused->text);
    if (const auto* peer = std::get_if<fleet_status::RestOnPeer>(&routed)) return std::optional<std::string>(peer->peer);
    return std::optional<std::string>();
}

std::string summary_line(const json& rows, const json& machines) { return fleet_status::summary_line(rows, machines); }

json merge(const std::string& self, const Result<json>& own,
           const std::vector<std::pair<std::string, Result<json>>>& peers) {
    auto answer = [](const Result<json>& r) -> fleet_status::PeerAnswer {
        if (r) return *r;
        return r.error().message;
    };
    fleet_status::PeerAnswers others;
    for (const auto& [name, r] : peers) others.emplace_back(name, answer(r));
    return fleet_status::merge(self, answer(own), others);
}

size_t memory_max(const json& arguments) {
    auto it = arguments.find("max");
    if (it == arguments.end() || !it->is_number_integer()) return kDefaultMax;
    if (it->is_number_unsigned()) return std::clamp<uint64_t>(it->get<uint64_t>(), 1, kMostMax);
    const int64_t v = it->get<int64_t>();
    if (v < 0) return kDefaultMax;
    return static_cast<size_t>(std::clamp<int64_t>(v, 1, kMostMax));
}

Result<std::string> tool_rest_agents(const json& arguments) {
    const json args = arguments.is_object() ? arguments : json::object();
    const auto protect = protected_ids(args);
    std::string action;
    if (auto it = args.find("action"); it != args.end() && it->is_string()) action = *it;

    if (action == "idle") return dump(rest_pass::rest_idle(protect));
    if (action == "memory") return dump(rest_pass::rest_for_memory(protect, memory_max(args)));
    if (action == "status") {
        json own = rest_pass::status(protect);
        if (scope_here(args)) return dump(own);
        std::vector<std::pair<std::string, Result<json>>> peers;
        if (auto fleet = s_fleet.get(); fleet && fleet->ask_peers) peers = fleet->ask_peers("rest_agents", args);
        json unreadable = own.contains("unreadable") ? own["unreadable"] : json();
        own.erase("unreadable");
        json merged = merge(self_name(), Result<json>(std::move(own)), peers);
        merged["unreadable"] = std::move(unreadable);
        return dump(merged);
    }
    if (action == "rest" || action == "wake") {
        const auto id = session_id_of(args);
        if (!id) return fail("missing 'session_id'");
        if (action == "rest") {
            const auto peer = BREK_TRY(rest_route(args, self_name()));
            if (peer) return relay(*peer, args);
            return dump(BREK_TRY(rest_pass::rest_session(*id, protect)));
        }
        if (const auto peer = route(args, mcp_handler::fleet_name())) return relay(*peer, args);
        const bool woke = BREK_TRY(rest_pass::wake_if_resting(*id));
        return dump(json{{"session_id", *id}, {"woke", woke}});
    }
    return fail(fmt::format("unknown action \"{}\" (idle, memory, status, rest, wake)", action));
}

void install() {
    mcp_handler::REST_TOOL.set(
        [](const mcp_handler::CallContext&, const json& args) { return tool_rest_agents(args); });
}

}  // namespace brek::rest_tool
