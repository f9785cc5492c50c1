// Activity pushes from the application and the working/idle edges they
// produce on the world feed; resolving a tmux name to one stored session.

#include "base/log.h"
#include "mirror/mirror.h"
#include "mirror/state.h"
#include "session_id/session_id.h"
#include "session_log/db.h"
#include "session_log/lookup.h"
#include "world/world.h"

namespace brek::mirror {
namespace {

using detail::refuse_reentry;

constexpr std::string_view kTarget = "brek_core::mirror";

// The word last announced per row id.
detail::Guarded<std::map<int64_t, std::string>>& last_words() {
    static detail::Guarded<std::map<int64_t, std::string>> s_last;
    return s_last;
}

void replace_and_emit(ActivityMap map) {
    if (auto current = detail::activity_map().lock()) **current = map;
    emit_activity_edges(map);
}

}  // namespace

std::string activity_word(double t, double now) { return now - t < 30.0 ? "working" : "idle"; }

NameMap attached_pane_ids_by_name() {
    NameMap names;
    if (refuse_reentry("attached_pane_ids_by_name")) return names;
    try {
        auto reg = detail::lock_registry();
        if (!reg) return names;
        for (const auto& [id, s] : **reg) {
            if (!s.tmux_name) continue;
            const auto key = session_id::from_mirror_key(id);
            names[*s.tmux_name].push_back(key ? std::optional<int64_t>(key->value) : std::nullopt);
        }
    } catch (const std::exception& e) {
        log::error(kTarget, "mirror: attached_pane_ids_by_name failed: {}", e.what());
    }
    return names;
}

std::optional<int64_t> resolve_attached_pane_in(const NameMap& names, const std::string& tmux_name) {
    auto it = names.find(tmux_name);
    if (it != names.end() && it->second.size() == 1 && it->second.front()) return *it->second.front();
    auto conn = session_log::shared_ro();
    if (!conn) return std::nullopt;
    auto lookup = session_log::lookup_active_session_by_name_in(*conn, tmux_name);
    if (!lookup) return std::nullopt;
    auto row = std::move(*lookup).unique();
    if (!row) return std::nullopt;
    return row->id;
}

std::optional<int64_t> resolve_attached_pane(const std::string& tmux_name) {
    if (refuse_reentry("resolve_attached_pane")) return std::nullopt;
    return resolve_attached_pane_in(attached_pane_ids_by_name(), tmux_name);
}

void set_activity(const std::map<std::string, double>& by_name) {
    if (refuse_reentry("set_activity")) return;
    const NameMap names = attached_pane_ids_by_name();
    ActivityMap map;
    for (const auto& [name, time] : by_name) {
        const auto id = resolve_attached_pane_in(names, name);
        if (!id) {
            log::debug(kTarget, "mirror: activity push for '{}' resolves to no unique session — dropped", name);
            continue;
        }
        map[*id] = {name, time};
    }
    replace_and_emit(std::move(map));
}

void set_activity_by_id(const std::map<int64_t, double>& by_id) {
    if (refuse_reentry("set_activity_by_id")) return;
    std::map<int64_t, std::string> names;
    try {
        if (auto reg = detail::lock_registry()) {
            for (const auto& [id, s] : **reg) {
                const auto key = session_id::from_mirror_key(id);
                if (key && s.tmux_name) names[key->value] = *s.tmux_name;
            }
        }
    } catch (const std::exception& e) {
        log::error(kTarget, "mirror: set_activity_by_id failed: {}", e.what());
    }
    ActivityMap map;
    for (const auto& [id, time] : by_id) {
        auto it = names.find(id);
        map[id] = {it == names.end() ? std::string() : it->second, time};
    }
    replace_and_emit(std::move(map));
}

void emit_activity_edges(const ActivityMap& map) {
    if (refuse_reentry("emit_activity_edges")) return;
    const double now = detail::now_seconds();
    struct Edge {
        std::string name;
        int64_t id;
        std::string word;
    };
    std::vector<Edge> edges;
    {
        auto last = last_words().lock();
        if (!last) return;
        for (const auto& [id, entry] : map) {
            std::string word = activity_word(entry.second, now);
            auto it = (*last)->find(id);
            if (it != (*last)->end() && it->second == word) continue;
            (**last)[id] = word;
            edges.push_back({entry.first, id, std::move(word)});
        }
        std::erase_if(**last, [&](const auto& kv) { return !map.contains(kv.first); });
    }
    for (auto& e : edges)
        world::emit("activity", nlohmann::json{{"id", e.id}, {"tmux_name", e.name}, {"activity", e.word}});
}

void detail::forget_announced_activity() { last_words().reset_for_tests(); }

}  // namespace brek::mirror
