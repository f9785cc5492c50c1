// Delivery receipts: delivery_status and resolve_delivery (their catalogue
// entries sit with the messaging tools). Only the proven caller may read or
// settle its own conversations.

#include "delivery_status/delivery_status.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

namespace brek::mcp_handler {

void add_receipt_tools(ToolTable& table) {
    table.handler({"brek_delivery_status", "delivery_status"}, [](const CallContext& call, const nlohmann::json& a) {
        return delivery_status::tool_delivery_status(a, proven_caller(call).session_id);
    });
    table.handler({"brek_resolve_delivery", "resolve_delivery"}, [](const CallContext& call, const nlohmann::json& a) {
        return delivery_status::tool_resolve_delivery(a, proven_caller(call).session_id);
    });
}

}  // namespace brek::mcp_handler
