// Joins the notices, role documents and delegations to the layers above them
// when the library loads: a notice for the Dashboard goes to the hub's notify
// request, the hub's start makes the role documents reachable, and the
// delegate tool gets the goal ledger.

#include "brek_route/brek_route.h"
#include "delegation_ledger/delegation_ledger.h"
#include "session_tools/messaging.h"
#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"
#include "role_docs/role_docs.h"
#include "user_notice/user_notice.h"

namespace {

using brek::Result;

Result<brek::user_notice::DashboardReply> notify_hub(const brek::user_notice::DashboardNotice& n) {
    brek::mesh::Json members = brek::mesh::Json::object();
    members["from"] = n.name;
    members["session"] = n.name;
    if (n.machine) members["machine"] = *n.machine;
    if (n.session_id) members["session_id"] = *n.session_id;
    members["kind"] = n.kind;
    members["title"] = n.title;
    members["body"] = n.body;
    members["identifier"] = n.source;
    auto request = brek::mesh::make_request("notify", members);
    if (!request) return brek::fail(request.error().message);
    const auto reply = brek::mesh::process_request(std::move(*request));
    const std::string type = reply.value("type", "");
    if (type == "error") return brek::fail(reply.value("message", std::string("hub error")));
    if (type != "notify_delivered") return brek::fail("unexpected mesh response");
    brek::user_notice::DashboardReply out;
    out.desktop = reply.value("desktop", false);
    out.subscribers = reply.value("subscribers", uint64_t{0});
    if (reply.contains("receipt") && reply["receipt"].is_string()) out.receipt = reply["receipt"].get<std::string>();
    return out;
}

[[maybe_unused]] const bool s_joined = [] {
    brek::user_notice::dashboard_hook().set(notify_hub);
    brek::delegation_ledger::install();
    brek::session_tools::update_messaging_services([](brek::session_tools::MessagingServices& s) {
        s.converse_brek = brek::brek_route::converse_brek;
    });
    brek::mesh::services_hook().update([](brek::mesh::Services& s) {
        s.ensure_role_docs = [] { brek::role_docs::ensure_role_docs_globally_reachable(); };
        s.engineer_role_file = []() -> std::optional<std::string> {
            auto path = brek::role_docs::ensure_engineer_briefing_file();
            if (!path) return std::nullopt;
            return path->string();
        };
    });
    return true;
}();

}  // namespace
