#include "mcp_handler/mcp_handler.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brek {
namespace {

using nlohmann::json;

json call(const std::string& name, const json& arguments) {
    const json req = {{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", arguments}}}};
    return json::parse(mcp_handler::handle_request(req.dump()).value_or("null"))["result"];
}

TEST(MlxServerTool, TheToolServerRoutesBothNamesAndCarriesRefusalsAsErrors) {
    testing::TempHome home;
    for (const char* name : {"mlx_server", "brek_mlx_server"}) {
        const auto models = call(name, {{"action", "models"}});
        EXPECT_FALSE(models.value("isError", false)) << name;
        EXPECT_EQ(json::parse(models["content"][0]["text"].get<std::string>())["available"], json::array());
        const auto status = call(name, json::object());
        EXPECT_EQ(status["isError"], true);
        EXPECT_EQ(status["content"][0]["text"],
                  "no mlx-server recorded (state file missing) \u2014 call action:'start'");
    }
}

}  // namespace
}  // namespace brek
