// The specialist tool: Brek makes, lists and deletes the user's own
// specialists. Listing is open to every caller; everything else only to Brek,
// judged from the caller's own registry row, never from what the call claims.

#include "mcp_handler/tools.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "helpers/helpers.h"
#include "session_log/current_manager.h"
#include "session_log/managers.h"
#include "session_log/records.h"
#include "specialists/specialists.h"

#include <cstdlib>

namespace brek::mcp_handler {

namespace {

using nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string quoted_literal(std::string_view s) {
    std::string out;
    ::brek::json::append_string(out, s);
    return out;
}

bool caller_is_brek(const CallContext& call) {
    const auto& row = call.caller();
    if (!row) return false;
    std::optional<int64_t> brek_project;
    if (auto p = session_log::brek_project_id(); p && *p) brek_project = **p;
    if (brek_project)
        if (auto rows = session_log::sessions_for_project_id(*brek_project))
            if (auto manager = session_log::current_manager(*rows, 0); manager && manager->id == row->id) return true;
    return brek_project && row->project_id == brek_project && (row->role == "pm" || row->role == "manager");
}

std::vector<std::string> text_list(const json& arguments, const char* key) {
    std::vector<std::string> out;
    const json& v = ::brek::json::member_or_null(arguments, key);
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

Result<std::string> tool_specialist(const CallContext& call, const json& arguments) {
    const std::string action = ::brek::json::text_member(arguments, "action").value_or("list");
    const auto list = helpers::manifests();
    if (action == "list") {
        json helpers_out = json::array();
        for (const auto& m : list)
            helpers_out.push_back({{"id", m.id}, {"made_by_user", m.custom}, {"name", m.name}, {"summary", m.summary}});
        return compact({{"helpers", helpers_out}});
    }
    if (!caller_is_brek(call))
        return fail(
            "Only Brek makes or deletes specialists. Tell Brek (converse to_project_id of your Manager) what the user "
            "asked for.");
    auto home = helpers::home_folder();
    if (!home) return fail("no HOME");
    const std::string name = ::brek::json::text_member(arguments, "name").value_or("");
    if (action == "delete") {
        auto m = helpers::named(name, list);
        if (!m || !m->custom) return fail("No specialist the user made is called " + quoted_literal(name) + ".");
        auto removed = specialists::remove(*home, m->id);
        if (auto* why = std::get_if<std::string>(&removed)) return fail(*why);
        const size_t n = std::get<0>(removed).size();
        log::info("brek_core::mcp_handler", "specialists: deleted {} ({} files)", m->id, n);
        return compact({{"deleted", m->name},
                        {"files", n},
                        {"note",
                         "Its folder, journal and memory stay; a running session stops when the user switches it off "
                         "or quits it."}});
    }
    json answers = json::object();
    answers["name"] = name;
    answers["purpose"] = ::brek::json::text_member(arguments, "purpose").value_or("");
    answers["facts"] = text_list(arguments, "facts");
    answers["never"] = ::brek::json::text_member(arguments, "never").value_or("");
    answers["style"] = ::brek::json::text_member(arguments, "style").value_or("");
    answers["handles"] = text_list(arguments, "handles");
    auto read = specialists::answers_from_json(answers);
    if (!read) return std::unexpected(read.error());
    std::vector<std::string> taken;
    for (const auto& m : list) {
        taken.push_back(text::ascii_lower(m.id));
        taken.push_back(text::ascii_lower(m.name));
    }
    auto planned = specialists::plan(*read, taken);
    if (auto* refusal = std::get_if<std::string>(&planned)) return fail(*refusal);
    const auto& spec = std::get<specialists::Spec>(planned);
    const std::string readback = specialists::readback(spec);
    if (action == "preview")
        return compact({{"next",
                         "Read the readback to the user word for word. Call action \"create\" with the same answers "
                         "only on their yes."},
                        {"readback", readback}});
    if (action == "create") {
        auto written = specialists::write(*home, spec, specialists::today());
        if (!written) return std::unexpected(written.error());
        const size_t n = spec.facts.size();
        log::info("brek_core::mcp_handler", "specialists: created {} ({} facts)", spec.id, n);
        helpers::notify_changed();
        json files = json::array();
        for (const auto& p : *written) files.push_back(p.string());
        return compact({{"created", spec.name},
                        {"facts", n},
                        {"files", files},
                        {"id", spec.id},
                        {"next", "Tell the user " + spec.name + " is ready: \"talk to " + spec.name +
                                     "\" reaches it. Its " + std::to_string(n) +
                                     " facts go into its memory when it first starts."}});
    }
    return fail("unknown action " + quoted_literal(action) + ": preview, create, list or delete");
}

}  // namespace

void add_specialist_tools(ToolTable& table) { table.handler({"brek_specialist", "specialist"}, tool_specialist); }

}  // namespace brek::mcp_handler
