#include "hub_relay/hub_relay.h"

#include "agent_inbox/agent_inbox.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "fleet_link/fleet_link.h"
#include "fleet_status/fleet_status.h"
#include "goals/reports.h"
#include "hub/hub.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "machine/machine.h"
#include "node_client/mesh_machine.h"
#include "remote_transcript/remote_transcript.h"
#include "rest_pass/rest_pass.h"
#include "session_db/session_db.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "session_tools/messaging.h"
#include "spawn_route/spawn_route.h"
#include "tmux/machine.h"
#include "tmux/ssh.h"

#include <fmt/format.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace brek::hub_relay {

using json = nlohmann::json;

namespace {

constexpr const char* kComm = "brek::comm";

std::atomic<uint16_t> s_peer_mcp_port{54322};

struct Seen {
    std::chrono::steady_clock::time_point at;
    bool answer = false;
};
std::mutex s_seen_mu;
std::map<std::string, Seen> s_seen;
std::mutex s_status_mu;
std::map<std::string, double> s_status_backoff;
std::mutex s_page_mu;
std::map<std::string, double> s_page_backoff;

double now_seconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0.0 : static_cast<double>(ms) / 1000.0;
}

int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

double backoff_for(std::string_view error) { return remote_transcript::Backoff::is_old_build(error) ? 600.0 : 30.0; }

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An integer member within int64.
std::optional<int64_t> int_member(const json& value, std::string_view key) {
    const json* v = brek::json::member(value, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

std::optional<std::string> nonblank_member(const json& value, std::string_view key) {
    auto s = brek::json::text_member(value, key);
    if (!s) return std::nullopt;
    std::string t(text::trim_unicode(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

bool is_local_name(std::string_view machine) {
    const std::string t(text::trim_unicode(machine));
    return t.empty() || t == "local" || t == "host";
}

std::string from_machine_of(const session_log::TmuxSessionRecord& from, const std::string& self) {
    return is_local_name(from.machine_id) ? self : from.machine_id;
}

json relay_from(const session_log::TmuxSessionRecord& from, const std::string& self, const std::string& message_id) {
    json r = json::object();
    r["from_session"] = from.tmux_name;
    r["from_machine"] = from_machine_of(from, self);
    r["home"] = self;
    r["home_id"] = from.id;
    r["message_id"] = message_id;
    return r;
}

json envelope(const std::string& message, json relay) {
    json out = json::object();
    out["message"] = message;
    out["relay"] = std::move(relay);
    return out;
}

}  // namespace

// ---- addresses

std::string Address::text() const { return fmt::format("relay:{}/{}", machine, id); }

// One reader of the address forms for the tools and the relay alike.
std::optional<Address> parse_address(std::string_view input) {
    auto parsed = session_tools::parse_relay_address(input);
    if (!parsed) return std::nullopt;
    return Address{std::move(parsed->machine), parsed->id};
}

std::optional<std::pair<int64_t, std::string>> parse_project_address(std::string_view input) {
    return session_tools::parse_project_address(input);
}

std::optional<std::string> meta_for(const std::optional<Address>& address) {
    if (!address) return std::nullopt;
    std::string out = "{\"relay\":{\"home\":";
    brek::json::append_string(out, address->machine);
    out += fmt::format(",\"id\":{}}}}}", address->id);
    return out;
}

std::optional<std::string> reply_address(const std::optional<std::string>& meta) {
    if (!meta) return std::nullopt;
    json parsed = json::parse(*meta, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    const json& relay = brek::json::member_or_null(parsed, "relay");
    auto home = brek::json::text_member(relay, "home");
    auto id = int_member(relay, "id");
    if (!home || !id) return std::nullopt;
    return fmt::format("relay:{}/{}", *home, *id);
}

// ---- tool calls

namespace {

std::chrono::nanoseconds as_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

std::unexpected<Error> unreachable(const std::string& peer, const std::string& fleet_error, const Error& ssh_error) {
    return fail(fmt::format("could not reach {}: fleet: {}; ssh: {}", peer, fleet_error, ssh_error.message));
}

json tool_request(const std::string& tool, const json& arguments) {
    json request = json::object();
    request["id"] = 1;
    request["jsonrpc"] = "2.0";
    request["method"] = "tools/call";
    request["params"] = json{{"arguments", arguments}, {"name", tool}};
    return request;
}

// The request posted by curl on the peer to its loopback tool endpoint; the
// trimmed output, or why ssh gave none. The sender always names itself: an
// empty origin would read as a call made on the peer itself.
Result<std::string> post_over_ssh(const remote_machine::RemoteMachine& route, const json& request,
                                  const std::string& owner_ref, double limit_seconds) {
    std::string headers = " -H " + tmux::shell_escape("X-Brek-Origin-Machine: " + fleet_link::sender_name());
    if (!owner_ref.empty()) headers += " -H " + tmux::shell_escape("X-Brek-Owner-Ref: " + owner_ref);
    const std::string command = fmt::format(
        "curl -sS --max-time {} -X POST -H 'Content-Type: application/json'{} --data-binary @- "
        "http://127.0.0.1:{}/mcp",
        static_cast<int64_t>(limit_seconds), headers, s_peer_mcp_port.load());
    auto output = BREK_TRY(tmux::ssh_with_input(route, command, compact(request), limit_seconds + 10));
    return std::string(text::trim_unicode(output));
}

// curl's output as the peer's JSON-RPC response, or the peer's refusal.
Result<json> read_ssh_answer(const std::string& peer, const std::string& output) {
    json parsed = json::parse(output, nullptr, false);
    if (parsed.is_discarded()) return fail(fmt::format("{}: answered non-JSON: {}", peer, text::debug_quoted(output)));
    if (const json* error = brek::json::member(parsed, "error")) return fail(fmt::format("{}: {}", peer, compact(*error)));
    return parsed;
}

PeerAnswer tool_answer(const json& response) {
    const json& result = brek::json::member_or_null(response, "result");
    PeerAnswer out;
    if (const json* content = brek::json::member(result, "content"); content && content->is_array() && !content->empty())
        out.text = brek::json::text_member((*content)[0], "text").value_or("");
    const json* err = brek::json::member(result, "isError");
    out.is_error = err && err->is_boolean() && err->get<bool>();
    return out;
}

}  // namespace

Result<std::string> call_peer_tool(const std::string& peer, const std::optional<remote_machine::RemoteMachine>& route,
                                   const std::string& tool, const json& arguments, double limit_seconds, bool flag) {
    (void)flag;  // every caller passes false; the owner reference stays empty
    const auto limit = as_duration(limit_seconds);
    auto [is_error, text] = fleet_link::call_tool_on(peer, tool, arguments, "", limit);
    if (!is_error) return text;
    const std::string fleet_error = text;
    if (!route) return fail(fmt::format("could not reach {}: fleet: {}; no ssh route", peer, fleet_error));
    auto output = post_over_ssh(*route, tool_request(tool, arguments), "", limit_seconds);
    if (!output) return unreachable(peer, fleet_error, output.error());
    const PeerAnswer answer = tool_answer(BREK_TRY(read_ssh_answer(peer, *output)));
    if (answer.is_error) return fail(fmt::format("{}: {}", peer, answer.text));
    return answer.text;
}

Result<PeerAnswer> carry_tool_call(const std::string& peer, const std::optional<remote_machine::RemoteMachine>& route,
                                   const std::string& tool, const json& arguments, const std::string& owner_ref,
                                   double limit_seconds) {
    // The reference becomes a header line on the far side: nothing in it may end that line.
    if (std::any_of(owner_ref.begin(), owner_ref.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return fail("an owner reference cannot hold control characters");
    const json request = tool_request(tool, arguments);
    const auto limit = as_duration(limit_seconds);
    auto response = fleet_link::rpc_on(peer, request, owner_ref, limit);
    if (response) return tool_answer(*response);
    const std::string fleet_error = response.error().message;
    if (!route) return fail(fmt::format("could not reach {}: fleet: {}; no ssh route", peer, fleet_error));
    auto output = post_over_ssh(*route, request, owner_ref, limit_seconds);
    if (!output) return unreachable(peer, fleet_error, output.error());
    return tool_answer(BREK_TRY(read_ssh_answer(peer, *output)));
}

bool peer_runs_brek(const std::string& peer) {
    // A machine outside the fleet has no Brek we could reach: its sessions are ours to manage.
    if (!fleet_link::is_peer(peer)) return false;
    {
        std::lock_guard lock(s_seen_mu);
        if (auto it = s_seen.find(peer);
            it != s_seen.end() && std::chrono::steady_clock::now() - it->second.at < std::chrono::seconds(60))
            return it->second.answer;
    }
    auto probe = fleet_link::brek_name_on(peer, std::chrono::seconds(4));
    spawn_route::NameAnswer answer;
    std::string outcome;
    if (probe) {
        answer = *probe;
        outcome = probe->value_or("");
    } else {
        answer = spawn_route::NameError{probe.error().message};
        outcome = probe.error().message;
    }
    const bool runs = spawn_route::runs_own_brek(peer, fleet_link::self_name(), answer);
    log::info(kComm, "fleet: {} {} (ping: {})", peer,
              runs ? "runs its own Brek: spawns there are relayed to it"
                   : "has no Brek of its own: spawns there use the ssh machine",
              outcome);
    std::lock_guard lock(s_seen_mu);
    s_seen[peer] = Seen{std::chrono::steady_clock::now(), runs};
    return runs;
}

Result<std::string> call_peer_brek(const std::string& machine, const std::string& tool, const json& arguments) {
    return call_peer_tool(machine, mesh::resolve_machine_for_mesh(machine), tool, fleet_status::peer_args(arguments),
                          20, false);
}

std::vector<std::pair<std::string, Result<json>>> ask_peer_breks(const std::string& tool, const json& arguments) {
    const json args = fleet_status::peer_args(arguments);
    const double now = now_seconds();
    const auto hubs = fleet_link::hub_names();
    struct Ask {
        std::string peer;
        std::optional<Result<json>> outcome;
        bool panicked = false;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Ask>> asks;
    for (const auto& peer : fleet_link::peers()) {
        if (std::find(hubs.begin(), hubs.end(), peer) != hubs.end()) continue;
        bool due = true;
        {
            std::lock_guard lock(s_status_mu);
            if (auto it = s_status_backoff.find(peer); it != s_status_backoff.end() && now < it->second) due = false;
        }
        auto ask = std::make_unique<Ask>();
        ask->peer = peer;
        Ask* a = ask.get();
        try {
            a->thread = std::thread([a, tool, args, due] {
                try {
                    if (!peer_runs_brek(a->peer)) return;
                    if (!due) {
                        a->outcome = Result<json>(fail("did not answer a moment ago; asked again after its backoff"));
                        return;
                    }
                    auto answer =
                        call_peer_tool(a->peer, mesh::resolve_machine_for_mesh(a->peer), tool, args, 8, false);
                    if (!answer) {
                        a->outcome = Result<json>(std::unexpected(answer.error()));
                        return;
                    }
                    json parsed = json::parse(*answer, nullptr, false);
                    if (parsed.is_discarded())
                        a->outcome = Result<json>(fail(fmt::format("answered {}", text::debug_quoted(*answer))));
                    else
                        a->outcome = Result<json>(std::move(parsed));
                } catch (...) {
                    a->panicked = true;
                }
            });
        } catch (const std::exception&) {
            // No thread for this peer: it counts as one that did not answer.
            a->outcome = Result<json>(fail("could not start the ask"));
        }
        asks.push_back(std::move(ask));
    }
    std::vector<std::pair<std::string, Result<json>>> out;
    for (auto& a : asks) {
        if (a->thread.joinable()) a->thread.join();
        if (a->panicked) a->outcome = Result<json>(fail("the ask panicked"));
        if (!a->outcome) continue;
        if (!*a->outcome && fleet_status::no_brek_answer(a->outcome->error().message)) continue;
        {
            std::lock_guard lock(s_status_mu);
            if (!*a->outcome) {
                auto it = s_status_backoff.find(a->peer);
                if (it == s_status_backoff.end() || it->second <= now) {
                    const double wait = backoff_for(a->outcome->error().message);
                    s_status_backoff[a->peer] = now + wait;
                    log::info(kComm, "fleet status: {} did not answer {} ({}); not asked for {} s", a->peer, tool,
                              a->outcome->error().message, static_cast<int64_t>(wait));
                }
            } else {
                s_status_backoff.erase(a->peer);
            }
        }
        out.emplace_back(a->peer, std::move(*a->outcome));
    }
    return out;
}

// ---- relayed messages

Result<std::string> send_to_brek(const std::string& peer, const std::optional<std::string>& for_machine,
                                 const std::string& message, const session_log::TmuxSessionRecord& from,
                                 const std::optional<std::string>& message_id) {
    const auto self = fleet_link::self_name();
    if (!self) return fail("this Mac has no fleet name, so a reply could not find its way back");
    const std::string target = for_machine.value_or(peer);
    json relay = relay_from(from, *self,
                            message_id.value_or(fmt::format("relay:{}:{}:brek@{}:{}", *self, from.id, target, now_ms())));
    relay["to_brek"] = true;
    relay["for_machine"] = for_machine ? json(*for_machine) : json(nullptr);
    const std::string answer =
        BREK_TRY(call_peer_tool(peer, mesh::resolve_machine_for_mesh(peer), "converse", envelope(message, relay), 20));
    log::info(kComm, "relay: #{} '{}' -> brek@{} via {}: {}", from.id, from.tmux_name, target, peer, answer);
    return answer;
}

Result<std::string> send_to_address(const Address& address, const session_log::TmuxSessionRecord& from,
                                    const std::string& message, const std::optional<std::string>& message_id) {
    const auto self = fleet_link::self_name();
    if (!self) return fail("this Mac has no fleet name, so a relayed reply could not find its way back");
    json relay = relay_from(from, *self, message_id.value_or(fmt::format("relay:{}:{}:{}", *self, from.id, now_ms())));
    relay["to_id"] = address.id;
    const std::string answer = BREK_TRY(call_peer_tool(address.machine, mesh::resolve_machine_for_mesh(address.machine),
                                                       "converse", envelope(message, relay), 20));
    log::info(kComm, "relay: #{} '{}' -> {}: {}", from.id, from.tmux_name, address.text(), answer);
    return answer;
}

Result<std::string> send_to_project(const std::string& machine, int64_t project_id,
                                    const session_log::TmuxSessionRecord& from, const std::string& message,
                                    const std::optional<std::string>& message_id) {
    const auto self = fleet_link::self_name();
    if (!self) return fail("this Mac has no fleet name, so a reply could not find its way back");
    json relay = relay_from(
        from, *self, message_id.value_or(fmt::format("relay:{}:{}:P{}:{}", *self, from.id, project_id, now_ms())));
    relay["to_project_id"] = project_id;
    const std::string answer = BREK_TRY(
        call_peer_tool(machine, mesh::resolve_machine_for_mesh(machine), "converse", envelope(message, relay), 20));
    log::info(kComm, "relay: #{} '{}' -> P{}@{}: {}", from.id, from.tmux_name, project_id, machine, answer);
    return answer;
}

Result<int64_t> forward_to_hub(const agent_inbox::InboxEntry& entry, int64_t inbox_id, const std::string& tmux_name,
                               int64_t old_id, const std::string& hub,
                               const std::optional<remote_machine::RemoteMachine>& route) {
    const auto self = fleet_link::self_name();
    const bool has_home = self && entry.from_session_id;
    json relay = json::object();
    relay["to_tmux"] = tmux_name;
    relay["to_old_id"] = old_id;
    relay["from_session"] = entry.from_session;
    relay["from_machine"] = entry.from_machine;
    relay["home"] = has_home ? json(*self) : json(nullptr);
    relay["home_id"] = has_home ? json(*entry.from_session_id) : json(nullptr);
    relay["message_id"] = fmt::format("relay:{}:{}", self.value_or("?"), inbox_id);
    const std::string answer = BREK_TRY(call_peer_tool(hub, route, "converse", envelope(entry.body, relay), 20));
    json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return fail(fmt::format("the hub answered {}", text::debug_quoted(answer)));
    if (auto id = int_member(parsed, "inbox_id")) return *id;
    return fail(fmt::format("the hub answered without an inbox id: {}", compact(parsed)));
}

Result<std::string> accept(const json& arguments) {
    const auto origin = nonblank_member(arguments, "origin_machine");
    if (!origin || !fleet_link::is_peer(*origin))
        return fail("a relayed message must come from another Mac's Brek in this fleet");
    json relay = brek::json::member_or_null(arguments, "relay");
    if (const json* to_brek = brek::json::member(relay, "to_brek"); to_brek && to_brek->is_boolean() && to_brek->get<bool>()) {
        if (auto for_machine = nonblank_member(relay, "for_machine")) {
            auto open = session_log::open_agent_machines();
            const auto managed = fleet_status::managed_machines(open ? *open : std::vector<std::string>{});
            if (std::find(managed.begin(), managed.end(), *for_machine) == managed.end())
                return fail(fmt::format("not_managed: this Brek does not manage {}", *for_machine));
        }
        const auto project = BREK_TRY(session_log::brek_project_id());
        if (!project) return fail("no Brek project on this Mac");
        relay["to_project_id"] = *project;
    }
    const auto message = brek::json::text_member(arguments, "message");
    if (!message || message->empty()) return fail("missing 'message'");
    const auto from_session = brek::json::text_member(relay, "from_session");
    if (!from_session || from_session->empty()) return fail("relay without a sender");
    const std::string from_machine = brek::json::text_member(relay, "from_machine").value_or("");

    std::optional<session_log::TmuxSessionRecord> target;
    if (auto project_id = int_member(relay, "to_project_id")) {
        auto manager = session_log::manager_of_project(*project_id);
        if (!manager || !*manager || (*manager)->status == "closed" || !machine::is_local((*manager)->machine_id))
            return fail(fmt::format("no_manager: P{} has no Manager of its own on this Mac", *project_id));
        target = std::move(**manager);
    } else if (auto to_id = int_member(relay, "to_id")) {
        auto canonical = session_log::canonical_session_id(*to_id);
        auto row = session_log::load_session(canonical ? *canonical : *to_id);
        if (!row || !*row || (*row)->status == "closed")
            return fail(fmt::format("session {} is closed or unknown here", *to_id));
        target = std::move(**row);
    } else {
        const auto to_tmux = nonblank_member(relay, "to_tmux");
        if (to_tmux) {
            if (auto row = session_log::find_open_session_by_name_and_machine(*to_tmux, "local"); row && *row)
                target = std::move(**row);
        }
        if (!target) {
            if (auto old_id = int_member(relay, "to_old_id")) {
                auto canonical = session_log::canonical_session_id(*old_id);
                if (canonical && *canonical != *old_id) {
                    if (auto row = session_log::load_session(*canonical);
                        row && *row && (*row)->status != "closed" && machine::is_local((*row)->machine_id))
                        target = std::move(**row);
                }
            }
        }
        if (!target) return fail(fmt::format("no open pane here is '{}'", to_tmux.value_or("?")));
    }
    if (!machine::is_local(target->machine_id)) {
        if (auto route = mesh::resolve_machine_for_mesh(target->machine_id); route && hub::leaves_to_hub(*route))
            return fail(fmt::format("'{}' is on the hub Mac, not here", target->tmux_name));
    }
    if (target->status == "resting") {
        if (auto woken = rest_pass::wake_if_resting(target->id); !woken)
            return fail(fmt::format("'{}' is resting and could not be woken ({})", target->tmux_name,
                                    woken.error().message));
    }
    inbox_to_pane::ensure_for(target->id, target->tmux_name, target->machine_id);

    std::optional<Address> reply;
    if (auto home = brek::json::text_member(relay, "home"); home && !home->empty())
        if (auto home_id = int_member(relay, "home_id")) reply = Address{*home, *home_id};
    if (reply) {
        const auto moved = goals::apply_report_remote(reply->text(), *message);
        if (!moved.empty()) {
            std::string list;
            for (const auto& [goal, status] : moved) list += fmt::format("{}#{}:{}", list.empty() ? "" : ", ", goal, status);
            log::info(kComm, "goals: relayed report from {} moved {}", reply->text(), list);
        }
    }
    auto stored = agent_inbox::send_with_topic_key(
        "inbox." + target->tmux_name, *from_session, from_machine, target->tmux_name, target->machine_id, *message,
        "message", std::nullopt, meta_for(reply), std::nullopt, target->id, brek::json::text_member(relay, "message_id"));
    if (!stored) return fail("message not accepted: " + stored.error().message);
    log::info(kComm, "relay: accepted inbox #{} from '{}'@{} (reply {}) via {} -> #{} '{}'", *stored, *from_session,
              from_machine, reply ? fmt::format("Some({})", text::debug_quoted(reply->text())) : std::string("None"),
              compact(json(*origin)), target->id, target->tmux_name);
    std::string out = fmt::format("{{\"inbox_id\":{},\"ok\":true,\"status\":\"accepted\",\"target\":{{\"session_id\":{},"
                                  "\"tmux_name\":",
                                  *stored, target->id);
    brek::json::append_string(out, target->tmux_name);
    out += "}}";
    return out;
}

// ---- spawns

std::optional<std::string> spawn_peer_for(const std::string& machine) {
    return spawn_route::spawn_peer(machine, is_local_name(machine),
                                   fleet_link::is_peer(text::trim_unicode(machine)),
                                   [](const std::string& peer) { return peer_runs_brek(peer); });
}

std::optional<std::string> spawn_peer_with(const std::string& machine) {
    return spawn_route::spawn_peer(machine, is_local_name(machine), fleet_link::is_peer(text::trim_unicode(machine)));
}

json peer_spawn_args(const json& arguments, const std::optional<std::string>& fleet_name,
                     const std::optional<session_log::TmuxSessionRecord>& caller, bool is_manager) {
    json copy = arguments;
    if (!copy.is_object()) return copy;
    for (const char* key :
         {"machine_id", "from_session_id", "from_id", "from_session", "from_machine", "origin_machine", "relay_spawn"})
        copy.erase(key);
    json r = json::object();
    r["home"] = fleet_name ? json(*fleet_name) : json(nullptr);
    r["home_id"] = caller ? json(caller->id) : json(nullptr);
    r["from_session"] = caller ? caller->tmux_name : std::string();
    r["is_manager"] = is_manager;
    r["project_id"] = caller && caller->project_id ? json(*caller->project_id) : json(nullptr);
    copy["relay_spawn"] = std::move(r);
    return copy;
}

Result<std::string> delegate_on_peer(const std::string& peer, const json& arguments,
                                     const std::optional<session_log::TmuxSessionRecord>& caller, bool is_manager) {
    const json args = peer_spawn_args(arguments, fleet_link::self_name(), caller, is_manager);
    const std::string answer =
        BREK_TRY(call_peer_tool(peer, mesh::resolve_machine_for_mesh(peer), "delegate", args, 90, false));
    auto session = brek::json::text_member(arguments, "session");
    log::info(kComm, "delegate: handed the spawn of {} to {}'s Brek (caller {}, manager {}): {}",
              session ? fmt::format("Some({})", text::debug_quoted(*session)) : std::string("None"), peer,
              caller ? fmt::format("Some({})", caller->id) : std::string("None"), is_manager, answer);
    return answer;
}

std::optional<int64_t> peer_session_id(std::string_view answer) {
    constexpr std::string_view kMark = "(session_id ";
    const auto at = answer.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = at + kMark.size();
    while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
    auto id = fleet_link::signed_decimal(answer.substr(at + kMark.size(), end - at - kMark.size()));
    if (!id || *id == 0) return std::nullopt;
    return id;
}

std::optional<json> probe_target(const std::string& machine, int64_t session_id) {
    auto answer = call_peer_tool(machine, mesh::resolve_machine_for_mesh(machine), "relay_target",
                                 json{{"id", session_id}}, 5, false);
    if (!answer) return std::nullopt;
    json parsed = json::parse(*answer, nullptr, false);
    if (parsed.is_discarded() || !brek::json::text_member(parsed, "tmux_name")) return std::nullopt;
    return parsed;
}

// ---- transcript pages

json page_json(const session_snapshot::SessionTranscriptPage& page) {
    json entries = json::array();
    for (const auto& e : page.entries) {
        json o = json::object();
        o["content"] = e.content;
        o["source"] = e.source;
        o["timestamp"] = e.timestamp;
        entries.push_back(std::move(o));
    }
    json out = json::object();
    out["entries"] = std::move(entries);
    out["has_more"] = page.has_more;
    out["next_before_ts"] =
        page.next_before_ts && std::isfinite(*page.next_before_ts) ? json(*page.next_before_ts) : json(nullptr);
    return out;
}

std::optional<json> peer_transcript_page(const session_log::TmuxSessionRecord& session, int64_t limit, double before,
                                         double after) {
    const std::string m(text::trim_unicode(session.machine_id));
    if (is_local_name(m)) return std::nullopt;
    const auto route = mesh::resolve_machine_for_mesh(m);
    if (!fleet_link::is_peer(m) && !(route && hub::leaves_to_hub(*route))) return std::nullopt;
    const double now = now_seconds();
    {
        std::lock_guard lock(s_page_mu);
        if (auto it = s_page_backoff.find(m); it != s_page_backoff.end() && it->second > now) return std::nullopt;
    }
    json created = nullptr;
    if (auto ro = session_db::shared_ro()) {
        if (auto stmt = ro->prepare("SELECT tmux_created_at FROM tmux_sessions WHERE id = ?1")) {
            if (stmt->bind(1, session.id) && stmt->step().value_or(false) && !stmt->is_null(0))
                created = stmt->int64(0);
        }
    }
    json args = json::object();
    args["tmux_name"] = session.tmux_name;
    args["tmux_created_at"] = created;
    args["limit"] = limit == 0 ? 1 : limit;
    if (before > 0) args["before_ts"] = before;
    if (after > 0) args["after_ts"] = after;
    Result<json> outcome = [&]() -> Result<json> {
        const std::string answer = BREK_TRY(call_peer_tool(m, route, "transcript_page", args, 6, false));
        json parsed = json::parse(answer, nullptr, false);
        if (parsed.is_discarded()) return fail(fmt::format("answered {}", text::debug_quoted(answer)));
        const json* entries = brek::json::member(parsed, "entries");
        if (!entries || !entries->is_array()) return fail(fmt::format("answered without entries: {}", compact(parsed)));
        return parsed;
    }();
    std::lock_guard lock(s_page_mu);
    if (outcome) {
        s_page_backoff.erase(m);
        return std::move(*outcome);
    }
    const double wait = backoff_for(outcome.error().message);
    s_page_backoff[m] = now + wait;
    log::info(kComm, "chat: '{}' on {}: its Mac did not give the transcript ({}); reading this Mac's copy for {} s",
              session.tmux_name, m, outcome.error().message, static_cast<int64_t>(wait));
    return std::nullopt;
}

Result<std::string> serve_transcript_page(const json& arguments) {
    const auto name = nonblank_member(arguments, "tmux_name");
    if (!name) return fail("missing 'tmux_name'");
    const auto wanted = int_member(arguments, "tmux_created_at");
    auto ro = BREK_TRY(session_db::shared_ro());
    auto stmt = BREK_TRY(ro.prepare(
        "SELECT id, tmux_created_at FROM tmux_sessions WHERE tmux_name = ?1 AND COALESCE(machine_id, '') IN "
        "('local', 'host', '') AND status <> 'closed'"));
    BREK_TRY_VOID(stmt.bind(1, *name));
    std::vector<std::pair<int64_t, std::optional<int64_t>>> rows;
    while (BREK_TRY(stmt.step())) rows.emplace_back(stmt.int64(0), stmt.int64_opt(1));
    std::optional<int64_t> chosen;
    if (wanted && *wanted >= 1)
        for (const auto& [id, created] : rows)
            if (created == *wanted && (!chosen || id > *chosen)) chosen = id;
    if (!chosen && rows.size() == 1) chosen = rows[0].first;
    if (!chosen) return fail(fmt::format("no single open session '{}' here ({} open with that name)", *name, rows.size()));
    int64_t limit = 100;
    if (const json* l = brek::json::member(arguments, "limit"); l && l->is_number_integer()) {
        if (l->is_number_unsigned() || l->get<int64_t>() >= 0) {
            const uint64_t v = l->is_number_unsigned() ? l->get<uint64_t>() : static_cast<uint64_t>(l->get<int64_t>());
            limit = static_cast<int64_t>(std::clamp<uint64_t>(v, 1, 1000));
        }
    }
    auto positive_time = [&](std::string_view key) -> std::optional<double> {
        const json* v = brek::json::member(arguments, key);
        if (!v || !v->is_number()) return std::nullopt;
        const double d = v->get<double>();
        return d > 0 ? std::optional(d) : std::nullopt;
    };
    const auto page = BREK_TRY(session_snapshot::fetch_transcript_page(*name, "local", *chosen, positive_time("before_ts"),
                                                                       positive_time("after_ts"), limit));
    json out = page_json(page);
    out["session_id"] = *chosen;
    return compact(out);
}

namespace detail {
void reset() {
    {
        std::lock_guard lock(s_seen_mu);
        s_seen.clear();
    }
    {
        std::lock_guard lock(s_status_mu);
        s_status_backoff.clear();
    }
    std::lock_guard lock(s_page_mu);
    s_page_backoff.clear();
}
void set_peer_mcp_port(uint16_t port) { s_peer_mcp_port = port; }
std::optional<double> status_backoff(const std::string& peer) {
    std::lock_guard lock(s_status_mu);
    auto it = s_status_backoff.find(peer);
    return it == s_status_backoff.end() ? std::nullopt : std::optional(it->second);
}
void expire_backoffs() {
    {
        std::lock_guard lock(s_status_mu);
        for (auto& [peer, until] : s_status_backoff) until = 0;
    }
    std::lock_guard lock(s_page_mu);
    for (auto& [machine, until] : s_page_backoff) until = 0;
}
}  // namespace detail

}  // namespace brek::hub_relay
