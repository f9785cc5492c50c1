// The local chat server tool: one model server for the whole computer in its
// own tmux session. Its catalogue entry sits with the knowledge tools.

#include "mcp_handler/tools.h"
#include "mlx_server/mlx_server.h"

namespace brek::mcp_handler {

void add_mlx_server_tools(ToolTable& table) {
    table.handler({"brek_mlx_server", "mlx_server"}, [](const CallContext&, const nlohmann::json& arguments) {
        return mlx_server::tool_mlx_server(arguments);
    });
}

}  // namespace brek::mcp_handler
