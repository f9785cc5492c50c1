#include "node_client/mesh_machine.h"

#include "base/env.h"
#include "base/json.h"
#include "base/paths.h"
#include "machine/machine.h"
#include "node_client/node_client.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace brek::mesh {
namespace {

using brek::json::text_member;

}  // namespace

std::optional<remote_machine::RemoteMachine> resolve_machine_for_mesh(std::string_view machine_id) {
    if (machine::is_local(machine_id)) return std::nullopt;
    const std::string id = machine::machine_id_new(machine_id);
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    std::ifstream in(*dir / "config.json");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = brek::json::parse(text.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& config = *parsed;
    auto machines = config.find("machines");
    if (machines == config.end() || !machines->is_array()) return std::nullopt;
    for (const auto& m : *machines) {
        if (!m.is_object() || text_member(m, "id") != id) continue;
        node_client::MachineRecord rec;
        rec.id = id;
        rec.label = text_member(m, "label").value_or("");
        rec.kind = text_member(m, "kind").value_or("ssh");
        rec.host = text_member(m, "host").value_or("");
        rec.user = text_member(m, "user").value_or("");
        rec.identity_file = text_member(m, "identityFile");
        // "~/" in the identity file names this computer's home, where ssh reads the key.
        if (rec.identity_file && rec.identity_file->starts_with("~/"))
            rec.identity_file = env::value("HOME").value_or("") + "/" + rec.identity_file->substr(2);
        if (auto p = m.find("port"); p != m.end() && p->is_number_unsigned() && p->get<uint64_t>() <= 65535)
            rec.port = static_cast<uint16_t>(p->get<uint64_t>());
        if (rec.kind == "local" || text_member(m, "type") == "local" || rec.host.empty() || !text_member(m, "user"))
            return std::nullopt;
        remote_machine::RemoteMachine r;
        r.host = rec.host;
        r.user = rec.user;
        r.machine_id = id;
        r.port = rec.port;
        r.identity_file = rec.identity_file;
        r.route_hosts = machine::configured_route_hosts(m);
        r.node_config = node_client::machine_config(rec);
        return r;
    }
    return std::nullopt;
}

}  // namespace brek::mesh

namespace brek::mesh {

std::optional<remote_machine::RemoteMachine> remote_of(const machine::MachineRef& machine) {
    if (machine.is_local()) return std::nullopt;
    return resolve_machine_for_mesh(machine.id().str());
}

}  // namespace brek::mesh
