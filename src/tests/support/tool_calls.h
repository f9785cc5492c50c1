#pragma once
// Tool calls as agents make them: JSON-RPC tools/call requests to the real
// tool server on loopback. From this test process a call proves no session
// (it runs in no pane); from a pane of Brek's tmux server (a TmuxWorld's) the
// front door proves the session registered under that pane's tmux name, the
// way a coding agent's calls are proven.

#include "mcp_handler/mcp_handler.h"
#include "mcp_http/mcp_http.h"
#include "tests/http_probe.h"
#include "tests/support/fake_agents.h"
#include "tmux/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace brek::testing {

struct ToolAnswer {
    bool error = false;
    std::string text;
};

inline std::string tools_call_body(std::string_view tool, const nlohmann::json& arguments, int id = 1) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
}

inline ToolAnswer tool_answer(const nlohmann::json& reply) {
    const auto& result = reply.contains("result") ? reply["result"] : nlohmann::json();
    if (!result.is_object() || !result.contains("content")) return {true, "no result: " + reply.dump()};
    return {result.value("isError", false), result["content"][0].value("text", "")};
}

// A tools/call handed to the dispatcher in this process the way a front door
// hands it on: `proven` says whether the door proved the calling session.
inline ToolAnswer door_call(std::string_view tool, const nlohmann::json& arguments, bool proven = true) {
    mcp_handler::RequestSource door;
    door.proven = proven;
    return tool_answer(mcp_handler::handle_tools_call(
        nlohmann::json(1), {{"name", std::string(tool)}, {"arguments", arguments}}, door));
}

// A call another machine relayed here, as the hub hands it on.
inline ToolAnswer relayed_call(std::string_view tool, const nlohmann::json& arguments, std::string_view origin) {
    const auto reply = mcp_handler::handle_request_with_origin(tools_call_body(tool, arguments), origin);
    return tool_answer(nlohmann::json::parse(reply.value_or(""), nullptr, false));
}

// The front door of this process on a free loopback port, for one test.
class ToolServer {
public:
    ToolServer() {
        mcp_http::Options options;
        options.port = 0;
        auto started = mcp_http::start(options);
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        m_port = mcp_http::port();
    }
    ~ToolServer() { mcp_http::stop(); }
    ToolServer(const ToolServer&) = delete;
    ToolServer& operator=(const ToolServer&) = delete;

    uint16_t port() const { return m_port; }

    // A call from this process: no session is proven.
    ToolAnswer call(std::string_view tool, const nlohmann::json& arguments) const {
        const auto answer = http_post(m_port, "/mcp", tools_call_body(tool, arguments));
        return tool_answer(nlohmann::json::parse(answer.body, nullptr, false));
    }

private:
    uint16_t m_port = 0;
};

// Calls from the panes of one tmux session (registered by the test under
// `tmux_name`): each call runs the mcp_call agent in a new window of it.
class PaneCaller {
public:
    PaneCaller(std::filesystem::path out_dir, std::string tmux_name, int64_t session_id)
        : m_out_dir(std::move(out_dir)), m_name(std::move(tmux_name)), m_session_id(session_id) {
        std::filesystem::create_directories(m_out_dir);
        // A resting first window keeps the session while calls come and go.
        auto started = tmux::run({"new-session", "-d", "-s", m_name, "sleep", "600"});
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
    }

    ToolAnswer call(uint16_t port, std::string_view tool, const nlohmann::json& arguments) {
        const auto out = m_out_dir / (m_name + "-" + std::to_string(++m_calls) + ".out");
        auto started = tmux::run({"new-window", "-d", "-t", m_name, "-e",
                                  "BREK_SESSION_ID=" + std::to_string(m_session_id), "-e", "MCP_CALL_LINGER=0",
                                  brek::test::fake_agent("mcp_call"), "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                                  out.string(), tools_call_body(tool, arguments, m_calls)});
        if (!started) return {true, "tmux: " + started.error().message};
        for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream in(out);
        int status = 0;
        in >> status;
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (status != 200) return {true, "HTTP " + std::to_string(status) + ": " + rest};
        return tool_answer(nlohmann::json::parse(rest, nullptr, false));
    }

    int64_t session_id() const { return m_session_id; }

private:
    std::filesystem::path m_out_dir;
    std::string m_name;
    int64_t m_session_id;
    int m_calls = 0;
};

}  // namespace brek::testing
