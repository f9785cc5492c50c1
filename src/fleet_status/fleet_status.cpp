#include "fleet_status/fleet_status.h"

#include "base/json.h"
#include "base/text.h"
#include "hub_relay/hub_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace brek::fleet_status {

using json = nlohmann::json;

namespace {

constexpr std::string_view kIds =
    "each session_id is its home Brek's own id, and ids repeat across Breks: act on a row with its home (rest needs it)";

std::optional<std::string> nonblank(const json& value, std::string_view key) {
    auto s = brek::json::text_member(value, key);
    if (!s) return std::nullopt;
    std::string t(text::trim_unicode(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

bool scope_here(const json& arguments) {
    auto scope = brek::json::text_member(arguments, "scope");
    return scope && *scope == "here";
}

std::optional<int64_t> row_id(const json& row) {
    const json* v = brek::json::member(row, "session_id");
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
}

}  // namespace

bool asks_peers(const json& arguments) { return !scope_here(arguments); }

json peer_args(const json& arguments) {
    json copy = arguments;
    if (copy.is_object()) {
        copy.erase("protect_ids");
        copy["scope"] = "here";
    }
    return copy;
}

bool no_brek_answer(std::string_view error) {
    for (std::string_view mark :
         {"NotRegistered", "not serving Brek's MCP", " answered HTTP 502", " answered HTTP 503", " answered HTTP 404"})
        if (error.find(mark) != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> route(const json& arguments, const std::optional<std::string>& self_name) {
    auto home = nonblank(arguments, "home");
    if (!home) return std::nullopt;
    if (self_name && *self_name == *home) return std::nullopt;
    if (scope_here(arguments)) return std::nullopt;
    return home;
}

RestRoute rest_route(const json& arguments, const std::string& self_name) {
    const json* sid = brek::json::member(arguments, "session_id");
    std::string id_text = "?";
    if (sid && sid->is_number_integer() &&
        !(sid->is_number_unsigned() && sid->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        id_text = std::to_string(sid->get<int64_t>());
    if (auto home = nonblank(arguments, "home")) {
        if (*home == self_name) return RestHere{};
        if (scope_here(arguments))
            return RestRefused{
                fmt::format("asked to rest {}'s session {}, but this is {}; nothing rested", *home, id_text, self_name)};
        return RestOnPeer{*home};
    }
    return RestRefused{fmt::format(
        "rest needs `home`: session ids are per Brek and repeat across machines, so id {} alone could rest the wrong "
        "session. Pass the `home` of its row in rest_agents status (\"{}\" for this Brek's own).",
        id_text, self_name)};
}

std::optional<std::string> owns_row(std::string_view machine, const std::vector<std::string>& managed) {
    const std::string m(text::trim_unicode(machine));
    if (m.empty() || m == "local" || m == "host") return std::nullopt;
    if (std::find(managed.begin(), managed.end(), m) != managed.end()) return std::nullopt;
    return fmt::format(
        "this session is on {0}, which runs its own Brek; rest it there: pass home:\"{0}\" with the id {0}'s status "
        "gives",
        m);
}

std::vector<std::string> managed_machines(const std::vector<std::string>& machines) {
    std::vector<std::string> out;
    for (const auto& m : machines)
        if (!hub_relay::peer_runs_brek(m)) out.push_back(m);
    return out;
}

std::vector<std::string> hub_names(const std::vector<json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        auto address = brek::json::text_member(e, "rendezvous_address");
        auto name = brek::json::text_member(e, "name");
        if (address && !address->empty() && name) out.push_back(*name);
    }
    return out;
}

std::string summary_line(const json& rows, const json& machines) {
    std::vector<std::pair<std::string, size_t>> counts;
    size_t total = 0;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            ++total;
            const std::string m = brek::json::text_member(row, "machine").value_or("?");
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == m; });
            if (it == counts.end()) counts.emplace_back(m, 1);
            else ++it->second;
        }
    }
    std::string out = fmt::format("{} agent{}", total, total == 1 ? "" : "s");
    if (!counts.empty()) {
        out += ": ";
        for (size_t i = 0; i < counts.size(); ++i)
            out += fmt::format("{}{} on {}", i ? ", " : "", counts[i].second, counts[i].first);
    }
    out += ".";
    if (machines.is_array()) {
        for (const auto& m : machines) {
            const json* answered = brek::json::member(m, "answered");
            if (answered && answered->is_boolean() && !answered->get<bool>())
                out += fmt::format(" {} did not answer, so its agents are not listed.",
                                   brek::json::text_member(m, "home").value_or("?"));
        }
    }
    return out;
}

json merge(const std::string& self_name, const PeerAnswer& own, const PeerAnswers& peers) {
    PeerAnswers entries;
    entries.emplace_back(self_name, own);
    entries.insert(entries.end(), peers.begin(), peers.end());
    std::vector<std::pair<std::string, int64_t>> seen;
    json rows = json::array();
    json machines = json::array();
    for (const auto& [name, answer] : entries) {
        if (const auto* error = std::get_if<std::string>(&answer)) {
            machines.push_back(json{{"answered", false}, {"error", *error}, {"home", name}});
            continue;
        }
        const json& value = std::get<json>(answer);
        size_t added = 0;
        if (const json* agents = brek::json::member(value, "agents"); agents && agents->is_array()) {
            for (const auto& row : *agents) {
                const int64_t id = row_id(row).value_or(-1);
                if (std::find(seen.begin(), seen.end(), std::pair{name, id}) != seen.end()) continue;
                seen.emplace_back(name, id);
                json copy = row;
                if (!copy.is_object()) copy = json::object();
                auto machine = brek::json::text_member(copy, "machine");
                if (!machine || machine->empty()) copy["machine"] = name;
                copy["home"] = name;
                if (name != self_name && id >= 0) copy["address"] = fmt::format("relay:{}/{}", name, id);
                rows.push_back(std::move(copy));
                ++added;
            }
        }
        machines.push_back(json{{"agents", added}, {"answered", true}, {"home", name}});
    }
    json out = json::object();
    out["summary"] = summary_line(rows, machines);
    out["agents"] = std::move(rows);
    out["machines"] = std::move(machines);
    out["ids"] = kIds;
    return out;
}

json merge_machine_status(json own, const PeerAnswers& peers, const std::vector<std::string>& without_brek) {
    json others = json::array();
    for (const auto& [name, answer] : peers) {
        if (const auto* error = std::get_if<std::string>(&answer)) {
            others.push_back(json{{"error", *error}, {"level", "unknown"}, {"machine", name}});
            continue;
        }
        json copy = std::get<json>(answer);
        if (!copy.is_object()) copy = json::object();
        copy["machine"] = name;
        copy.erase("thresholds");
        others.push_back(std::move(copy));
    }
    for (const auto& name : without_brek)
        others.push_back(json{{"level", "unknown"},
                              {"machine", name},
                              {"note", "no Brek of its own, so nothing reads its memory, swap and disk"}});
    if (!own.is_object()) own = json::object();
    own["other_machines"] = std::move(others);
    return own;
}

json sidebar_groups(const json& merged) {
    const json* agents_in = brek::json::member(merged, "agents");
    const json agents = agents_in && agents_in->is_array() ? *agents_in : json::array();
    const json* machines = brek::json::member(merged, "machines");
    json groups = json::array();
    if (!machines || !machines->is_array()) return groups;
    for (const auto& record : *machines) {
        auto home = brek::json::text_member(record, "home");
        if (!home || home->empty()) continue;
        const json* answered = brek::json::member(record, "answered");
        if (!(answered && answered->is_boolean() && answered->get<bool>())) {
            const json* error = brek::json::member(record, "error");
            groups.push_back(json{{"agents", json::array()},
                                  {"answered", false},
                                  {"brek", "brek@" + *home},
                                  {"error", error ? *error : json(nullptr)},
                                  {"home", *home},
                                  {"machine", *home}});
            continue;
        }
        auto machine_of = [&](const json& row) {
            auto m = brek::json::text_member(row, "machine");
            return m ? *m : *home;
        };
        std::vector<std::string> names{*home};
        for (const auto& row : agents) {
            if (brek::json::text_member(row, "home") != home) continue;
            const std::string m = machine_of(row);
            if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(m);
        }
        for (const auto& m : names) {
            std::vector<std::pair<double, json>> rows;
            for (const auto& row : agents) {
                if (brek::json::text_member(row, "home") != home || machine_of(row) != m) continue;
                json copy = row;
                const json* idle = brek::json::member(row, "idle_min");
                const bool numeric = idle && idle->is_number();
                const double key = numeric ? idle->get<double>() : std::numeric_limits<double>::max();
                copy["working"] = numeric && idle->get<double>() <= 5;
                rows.emplace_back(key, std::move(copy));
            }
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            json list = json::array();
            for (auto& r : rows) list.push_back(std::move(r.second));
            json group = json::object();
            group["agents"] = std::move(list);
            group["answered"] = true;
            group["brek"] = "brek@" + *home;
            group["home"] = *home;
            group["machine"] = m;
            if (m != *home) group["managed_by"] = *home;
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

}  // namespace brek::fleet_status
