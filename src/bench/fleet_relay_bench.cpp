// Two figures of the links between computers, each beside its anchor in the same run:
//  1. relayed converse calls per second, through the fleet link and two
//     stand-in nodes into this process's tool server, beside the same converse
//     posted straight to that tool server (goal: relaying adds under 2 ms a call);
//  2. ask_peer_breks over 8 peers, one of which never answers, the first call
//     beside the second (goal: the second under 100 ms, the silent peer being
//     in its back-off and every name probe cached).

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "base/base64.h"
#include "bench_registry.h"
#include "fleet_link/fleet_link.h"
#include "hub_relay/hub_relay.h"
#include "hub_relay/install.h"
#include "mcp_http/mcp_http.h"
#include "session_log/records.h"
#include "tests/http_probe.h"
#include "tests/support/fleet_node_standin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

using namespace brek;
using json = nlohmann::json;
using bench::Clock;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

void write_fleet(const fs::path& home, const std::string& self, const json& entries) {
    const fs::path state = home / ".brek" / "fleet" / "state" / "fleet";
    write_file(state / "self.json", json{{"name", self}}.dump());
    write_file(state / "roster.json", json{{"roster", {{"entries", entries}}}}.dump());
}

std::string http_reply(const std::string& body) {
    return json{{"ok", true}, {"reply", {{"status", 200}, {"body_b64", base64::encode(body)}}}}.dump();
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("fleet_relay_bench");
    if (!home) return 1;
    const fs::path root = home->path();
    auto lead = session_log::insert_tmux_session("lead", "local", std::nullopt, "/work/shop");
    if (!lead) return 1;
    {
        auto conn = session_log::open_db();
        if (!conn || !conn->exec(fmt::format("UPDATE tmux_sessions SET role = 'manager', tmux_native_id = '$1', "
                                             "tmux_created_at = 1700000000 WHERE id = {}",
                                             *lead)) ||
            !agent_inbox::create_tables(*conn))
            return 1;
    }
    const int64_t project = *(**session_log::load_session(*lead)).project_id;
    agent_delivery::install_inbox_backend();
    hub_relay::install_services();
    mcp_http::Options options;
    options.port = 0;
    if (!mcp_http::start(options)) return 1;
    const uint16_t port = mcp_http::port();

    // This process is "studio"; the calls come from "desk" through desk's node to studio's node.
    write_fleet(root, "studio",
                json::array({{{"name", "desk"}, {"static_public_key", "KD"}}, {{"name", "studio"}, {"static_public_key", "KS"}}}));
    const fs::path far_socket = root / "far-node" / "control.sock";
    auto far_node = std::make_unique<testing::FleetNodeStandin>(far_socket, "studio", port);
    auto near_node = std::make_unique<testing::FleetNodeStandin>(root / ".brek" / "fleet" / "control.sock", "desk");
    near_node->link("KS", far_socket);

    session_log::TmuxSessionRecord me;
    me.id = 7;
    me.tmux_name = "boss";
    me.machine_id = "desk";
    constexpr int kCalls = 300;
    auto relayed_round = [&](int round) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            auto r = hub_relay::send_to_project("studio", project, me, "ping", fmt::format("relay:b:{}:{}", round, i));
            if (!r) {
                fmt::print(stderr, "relayed call failed: {}\n", r.error().message);
                std::exit(1);
            }
        }
        return seconds_since(start);
    };
    auto direct_round = [&](int round) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            json args = {{"message", "ping"},
                         {"relay",
                          {{"to_project_id", project},
                           {"from_session", "boss"},
                           {"from_machine", "desk"},
                           {"home", "desk"},
                           {"home_id", 7},
                           {"message_id", fmt::format("direct:b:{}:{}", round, i)}}}};
            const json call = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                               {"params", {{"name", "converse"}, {"arguments", args}}}};
            auto a = testing::http_post(port, "/mcp", call.dump(), "X-Brek-Origin-Machine: desk\r\n");
            if (a.status != 200 || a.body.find("\"isError\"") != std::string::npos) {
                fmt::print(stderr, "direct call failed: {}\n", a.body);
                std::exit(1);
            }
        }
        return seconds_since(start);
    };
    // Alternate the two, five rounds each, and keep each one's best (the store's syncs vary from round to round).
    double relayed = 1e9, direct = 1e9;
    for (int round = 0; round < 5; ++round) {
        direct = std::min(direct, direct_round(round));
        relayed = std::min(relayed, relayed_round(round));
    }
    fmt::print("relayed converse: {:.0f} calls/s ({:.3f} ms a call)\n", kCalls / relayed, relayed * 1000 / kCalls);
    fmt::print("direct POST:      {:.0f} calls/s ({:.3f} ms a call)\n", kCalls / direct, direct * 1000 / kCalls);
    fmt::print("relaying adds {:.3f} ms a call (goal: under 2 ms)\n", (relayed - direct) * 1000 / kCalls);
    // The link alone: the near node answering at once, without the far node or a tool server.
    near_node->set_responder([](const json&) { return http_reply(R"({"id":1,"jsonrpc":"2.0","result":{}})"); });
    double link = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) (void)fleet_link::call_tool_on("studio", "converse", json::object(), "",
                                                                         std::chrono::seconds(5));
        link = std::min(link, seconds_since(start));
    }
    fmt::print("fleet link round trip alone: {:.3f} ms a call\n", link * 1000 / kCalls);
    near_node.reset();
    far_node.reset();

    // Eight peers behind one stand-in node; p8 never answers within 2 s.
    json entries = json::array({{{"name", "desk"}, {"static_public_key", "KD"}}});
    for (int i = 1; i <= 8; ++i) entries.push_back({{"name", fmt::format("p{}", i)}, {"static_public_key", fmt::format("K{}", i)}});
    write_fleet(root, "desk", entries);
    hub_relay::detail::reset();
    testing::FleetNodeStandin fleet(root / ".brek" / "fleet" / "control.sock", "desk");
    fleet.set_responder([](const json& envelope) -> std::optional<std::string> {
        const std::string key = envelope.value("to", "");
        if (key == "K8") {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return std::nullopt;
        }
        auto body = base64::decode(envelope["payload"]["http"].value("body_b64", ""));
        const json request = json::parse(body ? *body : "", nullptr, false);
        const std::string peer = "p" + key.substr(1);
        if (request.value("method", "") == "ping")
            return http_reply(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"fleet_name", peer}}}}.dump());
        const json text = {{"level", "ok"}, {"machine", peer}};
        return http_reply(
            json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"content", {{{"type", "text"}, {"text", text.dump()}}}}}}}
                .dump());
    });
    auto ask = [] {
        const auto start = Clock::now();
        const auto answers = hub_relay::ask_peer_breks("machine_status", json::object());
        const double took = seconds_since(start);
        size_t ok = 0;
        for (const auto& [peer, outcome] : answers) ok += outcome.has_value();
        return std::pair{took, ok};
    };
    const auto [first, first_ok] = ask();
    const auto [second, second_ok] = ask();
    fmt::print("ask_peer_breks over 8 peers, one silent: first {:.1f} ms ({} answered), second {:.1f} ms ({} answered)"
               " (goal: second under 100 ms)\n",
               first * 1000, first_ok, second * 1000, second_ok);
    mcp_http::stop();
    return 0;
}
