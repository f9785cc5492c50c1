#include "session_tools/directory.h"

#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp_handler/context.h"
#include "session_log/delegation.h"
#include "session_log/managers.h"
#include "session_log/names.h"
#include "session_log/projects.h"
#include "session_log/records.h"
#include "session_target/unicode.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kComm = "brek::comm";
constexpr size_t kListed = 20;

Hook<DirectoryServices> s_directory;

DirectoryServices directory_services() {
    DirectoryServices s;
    if (auto installed = s_directory.get()) s = *installed;
    if (!s.ask_peers) s.ask_peers = [](const std::string&, const json&) {
        return std::vector<std::pair<std::string, Result<json>>>{};
    };
    if (!s.silent_peers) s.silent_peers = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    // Without a fleet there are no other machines to tell of.
    if (!s.merge_machine_status)
        s.merge_machine_status = [](json own, const std::vector<std::pair<std::string, Result<json>>>&,
                                    const std::vector<std::string>&) {
            if (!own.is_object()) own = json::object();
            own["other_machines"] = json::array();
            return own;
        };
    if (!s.describe_local) s.describe_local = [](int64_t id) -> Result<json> {
        auto row = BREK_TRY(session_log::load_session(id));
        if (!row) return fail(fmt::format("session {} is closed or unknown here", id));
        json out = json::object();
        out["machine_id"] = row->machine_id;
        out["session_id"] = row->id;
        out["status"] = row->status;
        out["tmux_name"] = row->tmux_name;
        return out;
    };
    if (!s.serve_transcript_page) s.serve_transcript_page = [](const json&) -> Result<std::string> {
        return fail("transcript pages are not served by this Brek yet");
    };
    return s;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const char32_t c = session_target::unicode::decode(text, i, len);
        session_target::unicode::append(out, session_target::unicode::lower(c));
        i += len;
    }
    return out;
}

std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

json row_object(const session_log::TmuxSessionRecord& row, std::optional<int64_t> top_project) {
    json o = json::object();
    o["session_id"] = row.id;
    o["tmux_name"] = row.tmux_name;
    o["machine_id"] = row.machine_id;
    o["status"] = row.status;
    if (row.project_name) o["project_name"] = *row.project_name;
    if (row.project_path) o["project_path"] = *row.project_path;
    if (row.display_name) o["display_name"] = *row.display_name;
    if (row.is_manager()) {
        o["role"] = "manager";
        if (row.status != "closed" && row.project_id) {
            if (auto managed = session_log::manager_project_of_row(row); managed && *managed == *row.project_id) {
                if (auto address = session_log::manager_address_of_row(row)) o["manager_address"] = *address;
                o["manager_project_id"] = *managed;
                o["address"] = fmt::format("P{}", *managed);
                o["manager_label"] = top_project && *top_project == *managed
                                         ? fmt::format("Brek (top-level Manager) P{}", *managed)
                                         : fmt::format("Manager P{}", *managed);
            }
        }
    }
    return o;
}

}  // namespace

void set_directory_services(DirectoryServices s) { s_directory.set(std::move(s)); }
void detail::reset_directory_services() { s_directory.clear(); }

bool session_search_matches(const session_log::TmuxSessionRecord& row, const std::optional<std::string>& query,
                            const std::optional<std::string>& machine, const std::optional<std::string>& status) {
    if (status ? row.status != *status : (row.status != "active" && row.status != "detached")) return false;
    if (machine && row.machine_id != *machine) return false;
    if (!query) return true;
    const std::string needle = unicode_lower(*query);
    if (unicode_lower(row.tmux_name).find(needle) != std::string::npos) return true;
    if (row.project_name && unicode_lower(*row.project_name).find(needle) != std::string::npos) return true;
    if (row.display_name && unicode_lower(*row.display_name).find(needle) != std::string::npos) return true;
    return false;
}

Result<std::string> tool_search_sessions(const json& arguments) {
    const auto query = string_arg(arguments, "query");
    const auto machine = string_arg(arguments, "machine_id");
    const auto status = string_arg(arguments, "status");
    const auto rows = BREK_TRY(session_log::list_tmux_sessions());
    std::vector<const session_log::TmuxSessionRecord*> kept;
    for (const auto& row : rows) {
        if (kept.size() == kListed) break;
        if (session_search_matches(row, query, machine, status)) kept.push_back(&row);
    }
    if (kept.empty())
        return fmt::format("No {} sessions found{}.", status.value_or("live (active or detached)"),
                           query ? fmt::format(" matching '{}'", *query) : std::string());
    std::optional<int64_t> top;
    if (auto t = session_log::brek_project_id(); t) top = *t;
    json out = json::array();
    for (const auto* row : kept) out.push_back(row_object(*row, top));
    return indented(out);
}

Result<std::string> tool_session_name(const json& arguments, const Caller& caller) {
    const auto name = string_arg(arguments, "name");
    if (!name) return fail("missing 'name'");
    if (!caller.session_id)
        return fail("missing 'from_session_id': this pane has no session identity. Relaunch it from Brek Terminal so "
                    "BREK_SESSION_ID is inherited.");
    if (auto refused = refuse_remote_caller(caller, "session_name")) return fail(*refused);
    const int64_t me = *caller.session_id;
    const int64_t target = mcp_handler::optional_id(arguments, "target_session_id").value_or(me);
    if (target == me) {
        auto named = BREK_TRY(session_log::set_session_name(me, *name, session_log::NameSource::Agent));
        log::info(kComm, "session_name: session {} named itself {} (written: {})", me,
                  text::debug_quoted(named.display_name), named.changed);
        json out = json::object();
        out["name"] = named.display_name;
        out["named"] = named.changed;
        out["session_id"] = me;
        if (!named.changed) out["note"] = "Your Manager or delegator already named this session; that name is kept.";
        return compact(out);
    }
    BREK_TRY_VOID(session_log::may_rename_session(me, target));
    auto named = BREK_TRY(session_log::set_session_name(target, *name, session_log::NameSource::Manager));
    log::info(kComm, "session_name: Manager {} named session {} {}", me, target, text::debug_quoted(named.display_name));
    json out = json::object();
    out["by"] = me;
    out["name"] = named.display_name;
    out["named"] = true;
    out["session_id"] = target;
    return compact(out);
}

Result<std::string> tool_search_projects(const json& arguments) {
    const auto query = string_arg(arguments, "query");
    const auto machine = string_arg(arguments, "machine_id");
    auto found = session_log::search_projects(query, machine);
    if (!found) return fail("failed to search projects: " + found.error().message);
    if (found->empty())
        return fmt::format("No projects found{}. Projects sync every 10 minutes.",
                           query ? fmt::format(" matching '{}'", *query) : std::string());
    json out = json::array();
    for (const auto& p : *found) {
        json o = json::object();
        o["machine_id"] = p.machine_id;
        o["project_name"] = p.label;
        o["project_path"] = p.path;
        out.push_back(std::move(o));
    }
    return indented(out);
}

Result<std::string> tool_machine_status(const json& arguments) {
    json here = machine_reading();
    if (const json* scope = brek::json::member(arguments, "scope"); scope && scope->is_string() && *scope == "here")
        return indented(here);
    auto s = directory_services();
    // Peers are asked for their own machine only: asked for their fleet, each
    // would ask its peers again, and the question would go round the fleet.
    json asked = arguments.is_object() ? arguments : json::object();
    asked["scope"] = "here";
    auto answers = s.ask_peers("machine_status", asked);
    std::vector<std::string> answered;
    for (const auto& answer : answers) answered.push_back(answer.first);
    return indented(s.merge_machine_status(std::move(here), answers, s.silent_peers(answered)));
}

Result<std::string> tool_relay_target(const json& arguments, const Caller& caller) {
    if (!caller.relayed()) return fail("relay_target answers fleet peers only");
    const json* v = brek::json::member(arguments, "id");
    if (!v || !v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return fail("missing 'id'");
    auto described = BREK_TRY(directory_services().describe_local(v->get<int64_t>()));
    return compact(described);
}

Result<std::string> tool_transcript_page(const json& arguments, const Caller& caller) {
    if (!caller.relayed()) return fail("transcript_page answers fleet peers only");
    return directory_services().serve_transcript_page(arguments);
}

}  // namespace brek::session_tools
