#include "delegation_ledger/delegation_ledger.h"

#include "agent_failure/agent_failure.h"
#include "base/log.h"
#include "base/text.h"
#include "delegation/delegation.h"
#include "journal/journal.h"
#include "recall_hints/recall_hints.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace brek::delegation_ledger {

namespace {

using json = nlohmann::json;

constexpr const char* kComm = "brek::comm";

std::vector<int64_t> depends_on_from(const json& v) {
    std::vector<int64_t> out;
    if (v.is_number_integer()) {
        out.push_back(v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) out.push_back(int64_t(v.get<uint64_t>()));
    } else if (v.is_string()) {
        out = goals::parse_ids(v.get<std::string>());
    } else if (v.is_array()) {
        for (const auto& e : v) {
            if (e.is_number_integer()) {
                out.push_back(e.get<int64_t>());
            } else if (e.is_string()) {
                auto ids = goals::parse_ids(e.get<std::string>());
                if (!ids.empty()) out.push_back(ids.front());
            }
        }
    }
    return out;
}

[[maybe_unused]] const bool s_installed = [] {
    install();
    return true;
}();

}  // namespace

Result<goals::NewGoal> new_goal_from(const json& v) {
    goals::NewGoal g;
    const json* title = v.is_object() && v.contains("title") ? &v["title"] : nullptr;
    if (!title || !title->is_string() || text::trim(title->get<std::string>()).empty())
        return fail("each goal needs a 'title'");
    g.title = text::trim(title->get<std::string>());
    const json* done = v.contains("done_when") ? &v["done_when"] : nullptr;
    if (!done || !done->is_string() || text::trim(done->get<std::string>()).empty())
        return fail(fmt::format("goal '{}' needs 'done_when' — the check that proves it done", g.title));
    g.done_when = text::trim(done->get<std::string>());
    if (v.contains("depends_on")) g.depends_on = depends_on_from(v["depends_on"]);
    if (v.contains("limits") && v["limits"].is_string()) g.limits = v["limits"].get<std::string>();
    if (v.contains("report_every_min") && v["report_every_min"].is_number_integer())
        g.report_every_min = v["report_every_min"].get<int64_t>();
    if (v.contains("tags")) {
        const json& t = v["tags"];
        if (t.is_string()) {
            const std::string s = t.get<std::string>();
            size_t start = 0;
            for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1)
                g.tags.push_back(s.substr(start, comma - start));
            g.tags.push_back(s.substr(start));
        } else if (t.is_array()) {
            for (const auto& e : t)
                if (e.is_string()) g.tags.push_back(e.get<std::string>());
        }
    }
    return g;
}

std::string goals_brief_block(const std::vector<int64_t>& ids, const std::optional<std::string>& origin_mac) {
    if (ids.empty()) return {};
    std::string out =
        "\n\nGOALS (ledger ids — report against these)\nLOOK FIRST: before any work, search memory, journal, research, "
        "code_search and goals for past work on these goals. Report `LOOK FIRST G-<n>: <what you found, or \"nothing "
        "found\" + what you searched>` to your delegator by converse. If you found something, wait for its go; if "
        "nothing, start right away.\n";
    const std::string mac = origin_mac ? text::trim(*origin_mac) : std::string();
    for (int64_t id : ids) {
        auto goal = goals::get(id);
        if (!goal || !*goal) continue;
        std::string line = goals::line(**goal);
        if (!mac.empty()) {
            const std::string plain = fmt::format("G-{}", id);
            if (auto at = line.find(plain); at != std::string::npos)
                line.replace(at, plain.size(), fmt::format("G-{}@{}", id, mac));
        }
        out += line + "\n";
    }
    out += "Report with the goal id at the start of the line: `DONE  G-<n> <evidence>` marks it reported_done, a G-<n> "
           "under FAIL or NEED marks it blocked, `so far` keeps it in progress. Your delegator accepts it. `goals list` "
           "shows where each one stands.";
    return out;
}

void install() {
    delegation::services_hook().update([](delegation::Services& s) {
        s.create_goals = [](int64_t project, const json& list,
                            std::optional<int64_t> by) -> Result<std::vector<int64_t>> {
            std::vector<goals::NewGoal> read;
            for (const auto& item : list) read.push_back(BREK_TRY(new_goal_from(item)));
            std::vector<int64_t> ids;
            for (const auto& g : read) ids.push_back(BREK_TRY(goals::add(project, g, by, std::nullopt)));
            return ids;
        };
        s.goals_block = goals_brief_block;
        s.set_goal_owner = [](int64_t goal, int64_t session) {
            if (auto r = goals::set_owner(goal, session); !r)
                log::warn(kComm, "delegate: could not give G-{} to session {}: {}", goal, session, r.error().message);
        };
        s.set_goal_owner_ref = [](int64_t goal, const std::string& ref) {
            auto rw = session_log::shared_rw();
            if (rw) (void)goals::set_owner_ref_into(rw->conn(), goal, ref);
        };
        s.drop_goal = [](int64_t goal, std::optional<int64_t> actor, const std::string& note) {
            (void)goals::transition(goal, "dropped", goals::GoalActor{actor, false}, note);
        };
        s.goal_title = [](int64_t goal) -> std::optional<std::string> {
            auto g = goals::get(goal);
            if (!g || !*g) return std::nullopt;
            return (*g)->title;
        };
        s.project_for_path = [](const std::string& folder) { return journal::project_id_for_path(folder); };
        // A new engineer's brief names up to five related items of its project,
        // found within the brief's short wait and recorded once the session exists.
        s.brief_hints = [](int64_t project, const std::string& text) {
            const auto hints = recall_hints::brief_hints(project, text);
            json shown = json::array();
            for (const auto& h : hints)
                shown.push_back(
                    {{"id", h.id}, {"store", std::string(recall_hints::store_name(h.store))}, {"score", h.score}});
            return std::pair(recall_hints::brief_block(hints, recall_hints::now_unix()), shown);
        };
        s.note_brief_shown = [](int64_t session, const json& shown) {
            std::vector<recall_hints::Hint> hints;
            for (const auto& item : shown) {
                if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer()) continue;
                auto store = recall_hints::parse_store(item.value("store", ""));
                if (!store) continue;
                recall_hints::Hint h;
                h.id = item["id"].get<int64_t>();
                h.store = *store;
                h.score = item.value("score", 0.0f);
                hints.push_back(std::move(h));
            }
            recall_hints::note_brief_shown(session, hints);
        };
        s.watch_launch = [](int64_t id, const std::string& name, const std::optional<tmux::RemoteMachine>& machine) {
            agent_failure::watch_launch(id, name, machine);
        };
    });
}

}  // namespace brek::delegation_ledger
