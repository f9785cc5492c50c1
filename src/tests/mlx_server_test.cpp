#include "mlx_server/mlx_server.h"

#include "base/paths.h"
#include "support/source_tree.h"
#include "support/tmux_world.h"
#include "tmux/sessions.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json call(const json& args) {
    auto r = mlx_server::tool_mlx_server(args);
    EXPECT_TRUE(r) << args.dump() << ": " << r.error().message;
    return r ? json::parse(*r) : json();
}
std::string refusal(const json& args) {
    auto r = mlx_server::tool_mlx_server(args);
    EXPECT_FALSE(r) << args.dump() << ": " << (r ? *r : "");
    return r ? "" : r.error().message;
}

fs::path model_folder(const fs::path& at) {
    fs::create_directories(at);
    std::ofstream(at / "config.json") << "{}";
    return at;
}

class MlxServer : public ::testing::Test {
protected:
    void SetUp() override { mlx_server::detail::set_health_wait(60, std::chrono::milliseconds(100)); }
    void TearDown() override {
        (void)tmux::kill_session(mlx_server::kSession, tmux::Machine::local());
        mlx_server::detail::set_health_wait(60, std::chrono::milliseconds(500));
    }
    test::TmuxWorld world;
};

TEST_F(MlxServer, WithoutAServerEveryActionSaysWhatToDo) {
    const std::string missing = "no mlx-server recorded (state file missing) \u2014 call action:'start'";
    EXPECT_EQ(refusal(json::object()), missing);
    EXPECT_EQ(refusal({{"action", 3}}), missing);
    EXPECT_EQ(call({{"action", "models"}})["available"], json::array());
    EXPECT_EQ(refusal({{"action", "swap"}}), "swap requires 'model'");
    EXPECT_EQ(refusal({{"action", "reboot"}}), "unknown action 'reboot' (use start | swap | status | stop | models)");
    EXPECT_EQ(call({{"action", "stop"}}), (json{{"session", "mlx-server"}, {"stopped", false}}));
    ::unsetenv("BREK_MLX_SERVER_BIN");
    EXPECT_TRUE(
        refusal({{"action", "start"}}).starts_with("brek-mlx-server binary not found (set BREK_MLX_SERVER_BIN"));

    // A dead server's file: status says so, swap refuses.
    model_folder(world.home / "models" / "lfm2-date-mlx");
    mlx_server::write_state(1, std::nullopt);
    const auto status = call(json::object());
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["port"], 1);
    EXPECT_EQ(refusal({{"action", "swap"}, {"model", "lfm2-date-mlx"}}),
              "mlx-server on port 1 is not responding \u2014 call action:'start'");
    std::ofstream(mlx_server::state_file()) << R"({"port":"x"})";
    EXPECT_EQ(refusal(json::object()), "state file has no port");
}

TEST_F(MlxServer, ModelsResolveOnlyToFoldersHoldingConfig) {
    const fs::path abs = model_folder(world.home / "elsewhere" / "m1");
    model_folder(world.home / "models" / "lfm2-recall-query-mlx");
    model_folder(world.home / "data" / "BrekTerminal" / "models" / "lfm2-date-mlx");
    fs::create_directories(world.home / "models" / "empty");
    const std::string listed =
        "(want an MLX dir with config.json, or a known name: lfm2-date-mlx, lfm2-recall-query-mlx)";
    const struct {
        std::string name;
        std::string want;  // the folder, or empty for a refusal
    } cases[] = {
        {abs.string(), abs.string()},
        {"lfm2-recall-query-mlx", (world.home / "models" / "lfm2-recall-query-mlx").string()},
        {"lfm2-date-mlx", (world.home / "data" / "BrekTerminal" / "models" / "lfm2-date-mlx").string()},
        {"empty", ""},
        {"../../x", ""},
        {"../elsewhere/m1", ""},
        {"elsewhere/m1", ""},
        {abs.string() + "\n", ""},
    };
    for (const auto& c : cases) {
        auto r = mlx_server::resolve_model_dir(c.name);
        if (c.want.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, "model '" + c.name + "' not found " + listed);
        } else {
            EXPECT_EQ(r.value_or("?"), c.want);
        }
    }
    EXPECT_EQ(mlx_server::available_models(), (std::vector<std::string>{"lfm2-date-mlx", "lfm2-recall-query-mlx"}));
}

TEST(MlxServerHttp, StatusAndBodyComeFromTheRawReply) {
    const struct {
        const char* raw;
        uint16_t status;
        const char* body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", 200, "{\"x\":1}"},
        {"HTTP/1.1 +404 Not Found\r\n", 404, ""},
        {"HTTP/1.1 99999 Big\r\n\r\n", 0, ""},
        {"garbage", 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = mlx_server::parse_reply(c.raw);
        EXPECT_EQ(r.status, c.status) << c.raw;
        EXPECT_EQ(r.body, c.body) << c.raw;
    }
}

TEST_F(MlxServer, StartSwapStatusAndStopDriveOneServerInItsSession) {
    ::setenv("BREK_MLX_SERVER_BIN", (test::source_root() / "src/tests/support/mlx_server_standin.py").c_str(), 1);
    // A quote in the folder's name reaches the server unchanged.
    const fs::path first = model_folder(world.home / "models" / "it's-mine");
    const fs::path second = model_folder(world.home / "models" / "other");
    const fs::path refuse = model_folder(world.home / "models" / "will-refuse");

    const json started = call({{"action", "start"}, {"model", "it's-mine"}});
    ASSERT_EQ(started["running"], true) << started.dump();
    EXPECT_EQ(started["model"], first.string());
    const int port = started["port"];
    EXPECT_EQ(started["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
    EXPECT_TRUE(tmux::session_exists("mlx-server", tmux::Machine::local()));
    EXPECT_EQ(*mlx_server::read_state(), (json{{"model", first.string()}, {"port", port}, {"session", "mlx-server"}}));

    // Started again without a model: nothing changes.
    const json again = call({{"action", "start"}});
    EXPECT_EQ(again["port"], port);
    EXPECT_EQ(again["model"], first.string());

    // Started again with a model: the running server loads it.
    const json reloaded = call({{"action", "start"}, {"model", "other"}});
    EXPECT_EQ(reloaded["port"], port);
    EXPECT_EQ(reloaded["model"], second.string());
    EXPECT_EQ(call({{"action", "swap"}, {"model", "it's-mine"}})["model"], first.string());
    EXPECT_EQ(call({{"action", "swap"}, {"model", "other"}})["model"], second.string());
    EXPECT_EQ((*mlx_server::read_state())["model"], second.string());
    EXPECT_EQ(refusal({{"action", "swap"}, {"model", "will-refuse"}}),
              "swap failed (HTTP 500): cannot load " + refuse.string());
    EXPECT_EQ((*mlx_server::read_state())["model"], second.string());
    EXPECT_EQ(call(json::object())["model"], second.string());

    EXPECT_EQ(call({{"action", "stop"}}), (json{{"session", "mlx-server"}, {"stopped", true}}));
    EXPECT_FALSE(fs::exists(mlx_server::state_file()));
    EXPECT_FALSE(tmux::session_exists("mlx-server", tmux::Machine::local()));
}

TEST_F(MlxServer, AServerThatNeverAnswersIsStoppedWithItsPaneTail) {
    const fs::path bin = world.home / "silent-server";
    std::ofstream(bin) << "#!/bin/sh\necho 'no model runtime here'\nexec sleep 60\n";
    fs::permissions(bin, fs::perms(0755));
    ::setenv("BREK_MLX_SERVER_BIN", bin.c_str(), 1);
    mlx_server::detail::set_health_wait(6, std::chrono::milliseconds(250));
    const std::string why = refusal({{"action", "start"}});
    EXPECT_TRUE(why.starts_with("mlx-server did not become healthy on port ")) << why;
    EXPECT_NE(why.find("no model runtime here"), std::string::npos) << why;
    EXPECT_FALSE(tmux::session_exists("mlx-server", tmux::Machine::local()));
    EXPECT_FALSE(fs::exists(mlx_server::state_file()));
}

}  // namespace
}  // namespace brek
