#include "manager_route/manager_route.h"

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "hub_relay/hub_relay.h"
#include "mesh_hub/mesh_hub.h"
#include "session_db/session_db.h"
#include "session_log/current_manager.h"
#include "session_log/managers.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace brek::manager_route {

using json = nlohmann::json;

namespace {

constexpr const char* kRoute = "brek::route";

std::optional<int64_t> brek_project() {
    auto p = session_log::brek_project_id();
    return p ? *p : std::nullopt;
}

std::optional<int64_t> brek_manager_id(std::optional<int64_t> project) {
    if (!project) return std::nullopt;
    auto rows = session_log::sessions_for_project_id(*project);
    if (!rows) return std::nullopt;
    auto manager = session_log::current_manager(std::move(*rows), 0);
    return manager ? std::optional(manager->id) : std::nullopt;
}

std::string_view verdict_word(const Verdict& v) {
    if (std::holds_alternative<Allow>(v)) return "allow";
    if (std::holds_alternative<Direct>(v)) return "direct";
    return "refuse";
}

Verdict judged(const session_log::TmuxSessionRecord& target, std::optional<int64_t> brek_manager,
               std::optional<Tag> tag) {
    const Party party = Party::from(target);
    Verdict v = verdict(true, party, live_manager(party.project_id), brek_manager, tag);
    const auto* direct = std::get_if<Direct>(&v);
    log::info(kRoute, "brek->eng to=#{} '{}' project={} verdict={} tag={}", party.session_id, party.tmux_name,
              party.project_id ? fmt::format("Some({})", *party.project_id) : std::string("None"), verdict_word(v),
              direct ? tag_name(direct->tag) : std::string_view());
    return v;
}

bool ieq(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

}  // namespace

Party Party::from(const session_log::TmuxSessionRecord& row) {
    return Party{row.project_id, row.tmux_name, row.machine_id, row.role.empty() ? "engineer" : row.role, row.id};
}

std::optional<Tag> parse_tag(std::string_view input) {
    std::string t = text::ascii_lower(text::trim_unicode(input));
    for (char& c : t)
        if (c == '-') c = '_';
    if (t == "quick" || t == "one_off" || t == "oneoff") return Tag::Quick;
    if (t == "user" || t == "named" || t == "user_named") return Tag::UserNamed;
    if (t == "emergency" || t == "urgent") return Tag::Emergency;
    return std::nullopt;
}

std::string_view tag_name(Tag tag) {
    switch (tag) {
        case Tag::Quick: return "quick";
        case Tag::UserNamed: return "user_named";
        case Tag::Emergency: return "emergency";
    }
    return "quick";
}

bool is_manager_role(std::string_view role) { return role == "pm" || role == "manager"; }

bool is_brek(const Party& party, std::optional<int64_t> brek_manager, std::optional<int64_t> brek_project_id) {
    if (brek_manager && *brek_manager == party.session_id) return true;
    return party.project_id && brek_project_id && *party.project_id == *brek_project_id && is_manager_role(party.role);
}

Verdict verdict(bool sender_is_brek, const Party& target, const std::optional<Party>& manager,
                std::optional<int64_t> brek_manager, std::optional<Tag> tag) {
    if (!sender_is_brek || is_manager_role(target.role) || !manager) return Allow{};
    if (brek_manager && *brek_manager == manager->session_id) return Allow{};
    if (manager->session_id == target.session_id) return Allow{};
    if (!tag) return Refuse{*manager, refusal_text(target, *manager)};
    return Direct{*manager, *tag};
}

std::string refusal_text(const Party& target, const Party& manager) {
    const std::string label = manager.project_id ? fmt::format("P{}", *manager.project_id) : "This project";
    const std::string hint = manager.project_id ? fmt::format("to_project_id {}", *manager.project_id)
                                                : fmt::format("to_session_id {}", manager.session_id);
    return fmt::format(
        "{} has a live Manager ({}, session {}), so Brek talks to the Manager, not to its engineer '{}'. Send it to the "
        "Manager ({}). To reach the engineer directly anyway, add direct:\"quick\" (a one-off under 30 min), "
        "\"user_named\" (the user named this engineer) or \"emergency\", with why:\"<one line>\"; the Manager gets a "
        "copy.",
        label, manager.tmux_name, manager.session_id, target.tmux_name, hint);
}

std::string tagged_body(Tag tag, std::string_view reason, std::string_view body) {
    const std::string_view r = text::trim_unicode(reason);
    if (!r.empty()) return fmt::format("[direct: {}: {}] {}", tag_name(tag), r, body);
    return fmt::format("[direct: {}] {}", tag_name(tag), body);
}

std::string cc_body(Tag tag, std::string_view reason, const Party& target, std::string_view body) {
    const std::u32string chars = text::to_utf32(body);
    const bool longer = chars.size() > 300;
    const std::string excerpt = longer ? text::from_utf32(std::u32string_view(chars).substr(0, 300)) : std::string(body);
    const std::string_view r = text::trim_unicode(reason);
    return fmt::format("[cc: Brek -> {} (session {}), direct {}{}] {}{}", target.tmux_name, target.session_id,
                       tag_name(tag), r.empty() ? std::string() : fmt::format(": {}", r), excerpt, longer ? "…" : "");
}

Result<std::optional<std::pair<Tag, std::string>>> tag_from_args(const json& arguments) {
    auto direct = brek::json::text_member(arguments, "direct");
    if (!direct || text::trim_unicode(*direct).empty()) return std::optional<std::pair<Tag, std::string>>{};
    auto tag = parse_tag(*direct);
    if (!tag)
        return fail(fmt::format("unknown direct tag '{}': use quick, user_named or emergency",
                                text::trim_unicode(*direct)));
    const std::string why(text::trim_unicode(brek::json::text_member(arguments, "why").value_or("")));
    return std::optional(std::pair{*tag, why});
}

std::optional<Party> live_manager(std::optional<int64_t> project_id) {
    if (!project_id) return std::nullopt;
    auto rows = session_log::sessions_for_project_id(*project_id);
    if (!rows) return std::nullopt;
    auto manager = session_log::current_manager(std::move(*rows), 0);
    if (!manager) return std::nullopt;
    return Party::from(*manager);
}

Verdict check_row(const session_log::TmuxSessionRecord& sender, const session_log::TmuxSessionRecord& target,
                  std::optional<Tag> tag) {
    const auto project = brek_project();
    const auto manager = brek_manager_id(project);
    if (!is_brek(Party::from(sender), manager, project)) return Allow{};
    return judged(target, manager, tag);
}

Verdict check_relay(const session_log::TmuxSessionRecord& sender, const std::string& fleet_name, int64_t session_id,
                    std::optional<Tag> tag) {
    const auto project = brek_project();
    const auto manager = brek_manager_id(project);
    if (!is_brek(Party::from(sender), manager, project)) return Allow{};
    auto described = hub_relay::probe_target(fleet_name, session_id);
    if (!described) {
        log::info(kRoute, "manager_route: unknown (peer {} did not answer relay_target for #{})", fleet_name, session_id);
        return Allow{};
    }
    const std::string name = brek::json::text_member(*described, "tmux_name").value_or("");
    const std::string uuid = brek::json::text_member(*described, "machine_uuid").value_or("");
    const auto machine = machine_for_fleet(fleet_name, uuid);
    std::optional<session_log::TmuxSessionRecord> mirror;
    if (machine && !name.empty()) {
        if (auto ro = session_db::shared_ro()) {
            if (auto stmt = ro->prepare("SELECT id FROM tmux_sessions WHERE machine_id = ?1 AND tmux_name = ?2 AND "
                                        "status <> 'closed' ORDER BY created_at DESC LIMIT 1")) {
                if (stmt->bind_all(*machine, name) && stmt->step().value_or(false)) {
                    const int64_t id = stmt->int64(0);
                    stmt->reset();
                    if (auto row = session_log::load_session(id); row && *row) mirror = std::move(**row);
                }
            }
        }
    }
    if (!mirror) {
        log::info(kRoute, "manager_route: unknown (no mirror row for {}/{} '{}')", fleet_name, session_id, name);
        return Allow{};
    }
    return judged(*mirror, manager, tag);
}

std::optional<std::string> machine_in_config(const json& config, std::string_view fleet_name, std::string_view uuid) {
    const json* machines = brek::json::member(config, "machines");
    if (!machines || !machines->is_array()) return std::nullopt;
    for (const auto& m : *machines) {
        auto label = brek::json::text_member(m, "label");
        auto id = brek::json::text_member(m, "id");
        if ((label && ieq(*label, fleet_name)) || (id && ieq(*id, fleet_name))) {
            if (id) return id;
            break;
        }
    }
    if (uuid.empty()) return std::nullopt;
    for (const auto& m : *machines) {
        auto u = brek::json::text_member(m, "machineUUID");
        if (u && ieq(*u, uuid)) return brek::json::text_member(m, "id");
    }
    return std::nullopt;
}

std::optional<std::string> machine_for_fleet(std::string_view fleet_name, std::string_view uuid) {
    // The application's configuration lives in its data folder on this platform.
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    auto text = paths::read_file(*dir / "config.json");
    if (!text) return std::nullopt;
    json config = json::parse(*text, nullptr, false);
    if (config.is_discarded()) return std::nullopt;
    return machine_in_config(config, fleet_name, uuid);
}

void send_cc(const session_log::TmuxSessionRecord& sender, const Party& manager, const std::string& text) {
    json members = json::object();
    members["from"] = sender.tmux_name;
    members["from_machine"] = sender.machine_id;
    members["from_id"] = sender.id;
    members["to"] = manager.tmux_name;
    members["to_machine"] = manager.machine;
    members["to_id"] = manager.session_id;
    members["text"] = "[no reply needed] " + text;
    auto request = mesh::make_request("send", members);
    if (!request) {
        log::warn(kRoute, "manager_route: cc to #{} failed: {}", manager.session_id, request.error().message);
        return;
    }
    const auto reply = mesh::process_request(std::move(*request));
    if (reply.value("type", "") == "error")
        log::warn(kRoute, "manager_route: cc to #{} failed: {}", manager.session_id,
                  reply.value("message", std::string("hub error")));
}

Result<json> describe_local(int64_t session_id) {
    auto row = BREK_TRY(session_log::load_session(session_id));
    if (!row) return fail(fmt::format("no session {}", session_id));
    json out = json::object();
    out["id"] = row->id;
    out["role"] = row->role;
    out["status"] = row->status;
    out["tmux_name"] = row->tmux_name;
    return out;
}

}  // namespace brek::manager_route
