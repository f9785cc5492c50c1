// The registry of mirrored terminals: registration, metadata, detached
// sessions, the link to a prior session and the listing the phone sees.

#include "base/log.h"
#include "liveness/liveness.h"
#include "mirror/mirror.h"
#include "mirror/state.h"
#include "session_id/session_id.h"
#include "session_log/activity.h"
#include "session_log/lookup.h"
#include "session_log/records.h"
#include "world/world.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace brek::mirror {
namespace {

using detail::lock_registry;
using detail::MirrorSession;
using detail::refuse_reentry;

constexpr std::string_view kTarget = "brek_core::mirror";

// Keeps every exception of a slot or the standard library on this side: the
// lock it unwound through is already marked unusable.
template <typename F>
void guarded(std::string_view operation, F&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        log::error(kTarget, "mirror: {} failed: {}", operation, e.what());
    } catch (...) {
        log::error(kTarget, "mirror: {} failed", operation);
    }
}

// Applies fn to the terminal's entry under the registry lock; unknown ids and
// an unusable registry do nothing.
template <typename F>
void with_session(std::string_view operation, const std::string& session_id, F&& fn) {
    if (refuse_reentry(operation)) return;
    guarded(operation, [&] {
        auto reg = lock_registry();
        if (!reg) return;
        auto it = (*reg)->find(session_id);
        if (it == (*reg)->end()) return;
        fn(it->second);
    });
}

// "db-" followed by a decimal 64-bit integer, a sign allowed.
std::optional<int64_t> mirror_key_row(const std::string& session_id) {
    constexpr std::string_view prefix = "db-";
    if (!session_id.starts_with(prefix)) return std::nullopt;
    std::string_view rest = std::string_view(session_id).substr(prefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return v;
}

std::string normalized_machine(const std::string& machine) {
    const auto first = machine.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "local";
    const auto last = machine.find_last_not_of(" \t\r\n");
    std::string trimmed = machine.substr(first, last - first + 1);
    if (trimmed == "local" || trimmed == "host") return "local";
    return trimmed;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// The latest conversation event per (machine, tmux name), refreshed at most every 5 s.
struct ConversationCache {
    std::map<std::pair<std::string, std::string>, double> times;
    double filled_at = 0;
};

detail::Guarded<ConversationCache>& conversation_cache() {
    static detail::Guarded<ConversationCache> s_cache;
    return s_cache;
}

detail::Guarded<std::vector<std::string>>& metadata_miss_memo() {
    static detail::Guarded<std::vector<std::string>> s_memo;
    return s_memo;
}

std::map<std::pair<std::string, std::string>, double> conversation_times(double now) {
    auto cache = conversation_cache().lock();
    if (!cache) return {};
    if (now - (*cache)->filled_at < 5.0) return (*cache)->times;
    auto rows = session_log::last_activity_by_tmux(now - 1209600.0);
    if (!rows) {
        log::warn(kTarget, "mirror: last_activity_by_tmux failed: {}", rows.error().message);
        return (*cache)->times;
    }
    (*cache)->times.clear();
    for (const auto& r : *rows) (*cache)->times[{r.machine_id, r.tmux_name}] = r.last_event_at;
    (*cache)->filled_at = now;
    return (*cache)->times;
}

}  // namespace

void register_session(const std::string& session_id, const std::string& machine, const std::string& project,
                      uint16_t cols, uint16_t rows) {
    if (refuse_reentry("register_session")) return;
    // The replaced entry (its subscriber and callables) is released after the
    // lock, so a callable's destructor cannot run under it.
    std::optional<MirrorSession> replaced;
    guarded("register_session", [&] {
        auto reg = lock_registry();
        if (!reg) return;
        MirrorSession fresh;
        fresh.session_id = session_id;
        fresh.machine = machine;
        fresh.project = project;
        fresh.cols = cols;
        fresh.rows = rows;
        auto it = (*reg)->find(session_id);
        if (it != (*reg)->end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(fresh);
        } else {
            (*reg)->emplace(session_id, std::move(fresh));
        }
    });
}

void unregister_session(const std::string& session_id) {
    if (refuse_reentry("unregister_session")) return;
    std::optional<MirrorSession> removed;
    guarded("unregister_session", [&] {
        auto reg = lock_registry();
        if (!reg) return;
        auto it = (*reg)->find(session_id);
        if (it == (*reg)->end()) return;
        removed.emplace(std::move(it->second));
        (*reg)->erase(it);
    });
}

void set_tmux_name(const std::string& session_id, const std::string& name) {
    with_session("set_tmux_name", session_id, [&](MirrorSession& s) {
        s.tmux_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    });
}

void set_input_callback(const std::string& session_id, InputFn fn) {
    with_session("set_input_callback", session_id, [&](MirrorSession& s) { s.on_input = std::move(fn); });
}

void set_resize_callback(const std::string& session_id, ResizeFn fn) {
    with_session("set_resize_callback", session_id, [&](MirrorSession& s) { s.on_resize = std::move(fn); });
}

void set_snapshot_callback(const std::string& session_id, SnapshotFn fn) {
    with_session("set_snapshot_callback", session_id, [&](MirrorSession& s) { s.on_snapshot = std::move(fn); });
}

void set_grid_changed_callback(const std::string& session_id, GridChangedFn fn, void* context) {
    with_session("set_grid_changed_callback", session_id, [&](MirrorSession& s) {
        s.on_grid_changed = fn ? std::function<void(uint16_t, uint16_t)>(
                                     [fn, context](uint16_t c, uint16_t r) { fn(context, c, r); })
                               : nullptr;
    });
}

void set_phone_attached_callback(const std::string& session_id, FlagFn fn, void* context) {
    with_session("set_phone_attached_callback", session_id, [&](MirrorSession& s) {
        s.on_phone_attached = fn ? std::function<void(bool)>([fn, context](bool v) { fn(context, v); }) : nullptr;
    });
}

void set_phone_connected_callback(const std::string& session_id, FlagFn fn, void* context) {
    with_session("set_phone_connected_callback", session_id, [&](MirrorSession& s) {
        s.on_phone_connected = fn ? std::function<void(bool)>([fn, context](bool v) { fn(context, v); }) : nullptr;
    });
}

void set_attach_callback(AttachFn fn) {
    if (refuse_reentry("set_attach_callback")) return;
    auto cb = detail::attach_callback().lock();
    if (cb) **cb = fn;
}

void set_prior_id(const std::string& session_id, const std::string& prior_session_id) {
    if (refuse_reentry("set_prior_id")) return;
    std::optional<std::string> tmux_name;
    std::string machine;
    bool found = false;
    guarded("set_prior_id", [&] {
        auto reg = lock_registry();
        if (!reg) return;
        auto it = (*reg)->find(session_id);
        if (it == (*reg)->end()) return;
        it->second.prior_session_id = prior_session_id;
        tmux_name = it->second.tmux_name;
        machine = it->second.machine;
        found = true;
    });
    if (!found) return;

    std::optional<int64_t> row_id;
    if (auto key = session_id::from_mirror_key(session_id)) {
        row_id = key->value;
    } else if (tmux_name) {
        auto row = session_log::find_session_by_name_and_machine(*tmux_name, normalized_machine(machine));
        if (row && *row) row_id = (*row)->id;
    }
    nlohmann::json payload = {{"id", row_id ? nlohmann::json(*row_id) : nlohmann::json(nullptr)},
                              {"mirror_id", session_id},
                              {"prior_session_id", prior_session_id},
                              {"tmux_name", tmux_name ? nlohmann::json(*tmux_name) : nlohmann::json(nullptr)}};
    world::emit("attach_completed", std::move(payload));
}

void set_detached_sessions(std::vector<TerminalInfo> sessions) {
    if (refuse_reentry("set_detached_sessions")) return;
    for (auto& s : sessions)
        if (s.state.empty()) s.state = "detached";
    auto list = detail::detached_list().lock();
    if (list) **list = std::move(sessions);
}

void set_active_metadata(const std::vector<ActiveSessionMeta>& metas) {
    if (refuse_reentry("set_active_metadata")) return;
    std::map<std::string, const ActiveSessionMeta*> by_id;
    for (const auto& m : metas) by_id[m.session_id] = &m;
    std::vector<std::string> unmatched;
    guarded("set_active_metadata", [&] {
        auto reg = lock_registry();
        if (!reg) return;
        for (auto& [id, s] : **reg) {
            auto it = by_id.find(id);
            if (it == by_id.end()) {
                unmatched.push_back(id);
                continue;
            }
            const ActiveSessionMeta& m = *it->second;
            s.display_name = m.display_name;
            s.machine_label = m.machine_label;
            s.project_group = m.project_group;
            s.machine_color = m.machine_color;
            if (m.machine && !m.machine->empty()) s.machine = *m.machine;
        }
    });
    if (unmatched.empty()) return;
    std::sort(unmatched.begin(), unmatched.end());
    auto memo = metadata_miss_memo().lock();
    if (!memo || **memo == unmatched) return;
    **memo = unmatched;
    std::vector<std::string> offered;
    for (const auto& [id, _] : by_id) offered.push_back(id);  // the map keeps them sorted
    log::warn(kTarget,
              "mirror: set_active_metadata matched nothing for {} registered mirror(s); keeping their current values. "
              "unmatched=[{}] offered=[{}]",
              unmatched.size(), join(unmatched), join(offered));
}

std::vector<TerminalInfo> list_terminals() {
    if (refuse_reentry("list_terminals")) return {};
    std::vector<TerminalInfo> out;
    std::set<std::string> registered;
    // 1. Registered terminals.
    guarded("list_terminals", [&] {
        auto reg = lock_registry();
        if (!reg) return;
        for (const auto& [id, s] : **reg) {
            out.push_back(s.to_info());
            registered.insert(id);
        }
    });
    // 2. Detached sessions that are not registered.
    if (auto list = detail::detached_list().lock()) {
        for (const auto& d : **list) {
            if (registered.contains(d.session_id)) continue;
            TerminalInfo copy = d;
            if (copy.state.empty()) copy.state = "detached";
            out.push_back(std::move(copy));
        }
    }
    // 3. Stored rows behind mirror keys. Their status is kept for terminals
    // whose row the hub does not show: a closed row must not look alive.
    std::map<int64_t, std::string> loaded_status;
    for (auto& t : out) {
        if (t.tmux_name && t.db_session_id) continue;
        const auto id = mirror_key_row(t.session_id);
        if (!id) continue;
        auto row = session_log::load_session(*id);
        if (!row || !*row) continue;
        if (!t.tmux_name) t.tmux_name = (*row)->tmux_name;
        if (!t.db_session_id) t.db_session_id = (*row)->id;
        if (t.machine.empty()) t.machine = (*row)->machine_id;
        loaded_status[(*row)->id] = (*row)->status;
    }
    // 4. Roles of active rows.
    if (auto active = session_log::list_active_sessions()) {
        std::map<int64_t, std::string> role_by_id;
        std::map<std::pair<std::string, std::string>, std::pair<std::string, int64_t>> by_name;
        for (const auto& r : *active) {
            role_by_id[r.id] = r.role;
            by_name.emplace(std::make_pair(r.machine_id, r.tmux_name), std::make_pair(r.role, r.id));
        }
        for (auto& t : out) {
            if (t.db_session_id && role_by_id.contains(*t.db_session_id)) {
                t.role = role_by_id[*t.db_session_id];
            } else if (t.tmux_name) {
                auto it = by_name.find({t.machine, *t.tmux_name});
                if (it != by_name.end()) {
                    t.role = it->second.first;
                    t.db_session_id = it->second.second;
                }
            }
        }
    }
    // 5, 6. The time and the last activity push.
    const double now = detail::now_seconds();
    ActivityMap activity;
    if (auto map = detail::activity_map().lock()) activity = **map;
    // 7. Rows the hub may show.
    std::map<int64_t, session_log::TmuxSessionRecord> visible_by_id;
    std::map<std::pair<std::string, std::string>, int64_t> visible_by_name;
    if (auto visible = session_log::list_mesh_visible_sessions()) {
        for (auto& r : *visible) {
            visible_by_name.emplace(std::make_pair(r.machine_id, r.tmux_name), r.id);  // newest first: first wins
            visible_by_id.emplace(r.id, std::move(r));
        }
    } else {
        log::warn(kTarget, "mirror: list_mesh_visible_sessions failed: {}", visible.error().message);
    }
    // 8. Conversation times.
    const auto conversations = conversation_times(now);
    // 9. Activity and liveness words.
    for (auto& t : out) {
        const session_log::TmuxSessionRecord* row = nullptr;
        if (t.db_session_id) {
            auto it = visible_by_id.find(*t.db_session_id);
            if (it != visible_by_id.end()) row = &it->second;
        }
        if (!row && t.tmux_name) {
            auto it = visible_by_name.find({t.machine, *t.tmux_name});
            if (it != visible_by_name.end()) row = &visible_by_id.at(it->second);
        }
        std::optional<double> event_at;
        if (row) {
            auto it = conversations.find({row->machine_id, row->tmux_name});
            if (it != conversations.end()) event_at = it->second;
        } else if (t.tmux_name) {
            auto it = conversations.find({t.machine, *t.tmux_name});
            if (it != conversations.end()) event_at = it->second;
        }
        std::optional<double> activity_at;
        if (t.db_session_id) {
            auto it = activity.find(*t.db_session_id);
            if (it != activity.end()) activity_at = it->second.second;
        }
        std::optional<std::string> status;
        if (row) {
            status = row->status;
        } else if (t.db_session_id) {
            auto it = loaded_status.find(*t.db_session_id);
            if (it != loaded_status.end() && it->second == "closed") status = it->second;
        }
        const liveness::LivenessFacts facts{event_at, activity_at, status};
        const auto state = liveness::state(facts, now);
        t.activity = std::string(liveness::state_label(state));
        t.liveness = std::string(liveness::liveness_label(state));
        if (auto last = liveness::last_activity(facts)) t.last_activity_at = last;
    }
    return out;
}

void detail::reset_for_tests() {
    detail::registry().reset_for_tests();
    detail::detached_list().reset_for_tests();
    detail::activity_map().reset_for_tests();
    detail::attach_callback().reset_for_tests();
    conversation_cache().reset_for_tests();
    metadata_miss_memo().reset_for_tests();
    detail::forget_announced_activity();
}

}  // namespace brek::mirror
