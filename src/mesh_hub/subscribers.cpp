// The subscriber registry and the fan-out of inbox rows and transcript
// entries to it. Candidates are collected under the registry lock; queueing
// happens after it is released and never waits on a subscriber.

#include "mesh_hub/connection.h"

#include "agent_inbox/agent_inbox.h"
#include "base/text.h"
#include "events/events.h"
#include "session_log/lookup.h"

#include <algorithm>
#include <map>
#include <set>

namespace brek::mesh {
namespace {

struct Registry {
    std::vector<SubscriberPtr> wildcard;
    std::vector<SubscriberPtr> topics;
    std::vector<SubscriberPtr> transcripts;
    std::map<int64_t, std::vector<SubscriberPtr>> by_session_id;
    std::map<std::pair<std::string, std::string>, std::vector<SubscriberPtr>> by_name;

    static bool is_wild(const Subscriber& s) { return s.session == "*" || s.machine == "*"; }

    void add_by_pattern(const SubscriberPtr& s) {
        if (is_wild(*s))
            wildcard.push_back(s);
        else
            by_name[{s->session, s->machine}].push_back(s);
    }

    void add(const SubscriberPtr& s) {
        if (s->transcript) {
            transcripts.push_back(s);
            return;
        }
        if (s->session_id) by_session_id[*s->session_id].push_back(s);
        if (s->topic) topics.push_back(s);
        if (!s->session_id && !s->topic) add_by_pattern(s);
    }

    void add_dual(const SubscriberPtr& s) {
        if (s->session_id) by_session_id[*s->session_id].push_back(s);
        add_by_pattern(s);
    }

    void remove(const std::string& id) {
        auto drop = [&](std::vector<SubscriberPtr>& list) {
            std::erase_if(list, [&](const SubscriberPtr& s) { return s->stream_id == id; });
        };
        for (auto it = by_session_id.begin(); it != by_session_id.end();) {
            drop(it->second);
            it = it->second.empty() ? by_session_id.erase(it) : std::next(it);
        }
        for (auto it = by_name.begin(); it != by_name.end();) {
            drop(it->second);
            it = it->second.empty() ? by_name.erase(it) : std::next(it);
        }
        drop(wildcard);
        drop(topics);
        drop(transcripts);
    }
};

std::mutex s_registry_mutex;
Registry s_registry;

std::mutex s_seqs_mutex;
std::map<std::pair<std::string, std::string>, uint64_t> s_seqs;

std::mutex s_focus_mutex;
std::vector<std::pair<std::string, std::string>> s_focus;

std::mutex s_arrived_mutex;
InboxArrivedCallback s_arrived;
std::mutex s_notify_mutex;
NotifyCallback s_notify;
std::mutex s_clipboard_mutex;
ClipboardCallback s_clipboard;

void raise_to(std::atomic<uint64_t>& value, uint64_t target) {
    uint64_t seen = value.load(std::memory_order_relaxed);
    while (seen < target && !value.compare_exchange_weak(seen, target, std::memory_order_relaxed)) {
    }
}

}  // namespace

void register_subscriber(SubscriberPtr subscriber) {
    std::lock_guard lock(s_registry_mutex);
    s_registry.add(subscriber);
}

void register_subscriber_dual(SubscriberPtr subscriber) {
    std::lock_guard lock(s_registry_mutex);
    s_registry.add_dual(subscriber);
}

void deregister_subscriber(const std::string& stream_id) {
    std::lock_guard lock(s_registry_mutex);
    s_registry.remove(stream_id);
}

void deregister_subscribers(const std::vector<std::string>& stream_ids) {
    std::lock_guard lock(s_registry_mutex);
    for (const auto& id : stream_ids) s_registry.remove(id);
}

outbox::Receiver<MeshResponse> register_inproc_subscriber(std::string stream_id, std::optional<int64_t> session_id,
                                                          std::string session, std::string machine,
                                                          std::optional<std::vector<std::string>> kinds,
                                                          std::optional<std::string> topic) {
    auto [sender, receiver] = outbox::channel<MeshResponse>(256, false);
    auto s = std::make_shared<Subscriber>(std::move(sender));
    s->stream_id = std::move(stream_id);
    s->session_id = session_id;
    s->session = std::move(session);
    s->machine = std::move(machine);
    s->kinds = std::move(kinds);
    s->topic = std::move(topic);
    register_subscriber(std::move(s));
    return std::move(receiver);
}

void deliver(Subscriber& subscriber, MeshResponse response) {
    {
        std::lock_guard lock(subscriber.hold_mutex);
        if (subscriber.hold) {
            // A client whose catch-up is this far behind starts over with
            // hello rather than receive a stream with a hole in it.
            if (subscriber.hold->size() >= 256)
                subscriber.outbox.invalidation().invalidate();
            else
                subscriber.hold->push_back(std::move(response));
            return;
        }
    }
    std::optional<int64_t> row_id;
    if (response.value("type", "") == "inbox_row") row_id = response["row"].value("id", int64_t{0});
    auto sent = subscriber.outbox.try_send(std::move(response));
    if (sent) {
        if (row_id) raise_to(subscriber.last_inbox_id, static_cast<uint64_t>(std::max<int64_t>(*row_id, 0)));
        subscriber.lagging.store(false, std::memory_order_relaxed);
    } else if (sent.error().full()) {
        subscriber.lagging.store(true, std::memory_order_relaxed);
    }
}

void fanout_inbox_row(const agent_inbox::InboxEntry& row) {
    {
        std::lock_guard lock(s_arrived_mutex);
        if (s_arrived) s_arrived(row.to_session_id.value_or(0), row.to_session, row.to_machine, row.from_session, row.body);
    }
    std::vector<SubscriberPtr> candidates;
    {
        std::lock_guard lock(s_registry_mutex);
        std::set<std::string> seen;
        auto take = [&](const SubscriberPtr& s) {
            if (seen.insert(s->stream_id).second) candidates.push_back(s);
        };
        const std::vector<SubscriberPtr>* by_id = nullptr;
        if (row.to_session_id) {
            auto it = s_registry.by_session_id.find(*row.to_session_id);
            if (it != s_registry.by_session_id.end()) by_id = &it->second;
        } else {
            // The row names its recipient only by name: follow the newest row
            // id that a subscriber of that exact name and machine sits under.
            for (auto it = s_registry.by_session_id.rbegin(); it != s_registry.by_session_id.rend() && !by_id; ++it)
                for (const auto& s : it->second)
                    if (s->session == row.to_session && s->machine == row.to_machine) {
                        by_id = &it->second;
                        break;
                    }
        }
        if (by_id)
            for (const auto& s : *by_id) take(s);
        if (auto it = s_registry.by_name.find({row.to_session, row.to_machine}); it != s_registry.by_name.end())
            for (const auto& s : it->second) take(s);
        for (const auto& s : s_registry.wildcard)
            if ((s->session == "*" || s->session == row.to_session) && (s->machine == "*" || s->machine == row.to_machine))
                take(s);
        for (const auto& s : s_registry.topics)
            if (events::glob_match(row.topic, *s->topic)) take(s);
    }
    for (const auto& s : candidates) {
        if (!s->topic && s->kinds && !s->kinds->empty() &&
            std::find(s->kinds->begin(), s->kinds->end(), row.kind) == s->kinds->end())
            continue;
        deliver(*s, reply::inbox_row(s->stream_id, row));
    }
}

void fanout_transcript_delta(const std::string& session, const std::string& machine, const std::string& kind,
                             const std::string& text, double timestamp) {
    if (brek::text::trim(text).empty()) return;
    uint64_t seq = 0;
    {
        std::lock_guard lock(s_seqs_mutex);
        seq = ++s_seqs[{session, machine}];
    }
    std::optional<int64_t> live;
    if (auto found = session_log::find_live_session_id_by_name_and_machine(session, machine)) live = *found;
    std::vector<SubscriberPtr> selected;
    {
        std::lock_guard lock(s_registry_mutex);
        for (const auto& s : s_registry.transcripts) {
            if (s->transcript_session_id && live) {
                if (*s->transcript_session_id == *live) selected.push_back(s);
            } else if (s->transcript && s->transcript->first == session &&
                       (s->transcript->second.empty() || s->transcript->second == machine)) {
                selected.push_back(s);
            }
        }
    }
    for (const auto& s : selected)
        deliver(*s, reply::transcript_delta(session, machine, live ? live : s->transcript_session_id, seq, kind, timestamp,
                                            text));
}

uint64_t transcript_seq_head(const std::string& session, const std::optional<std::string>& machine) {
    std::lock_guard lock(s_seqs_mutex);
    if (machine && !machine->empty()) {
        auto it = s_seqs.find({session, *machine});
        return it == s_seqs.end() ? 0 : it->second;
    }
    uint64_t best = 0;
    for (const auto& [key, n] : s_seqs)
        if (key.first == session) best = std::max(best, n);
    return best;
}

void set_local_transcript_focus(const std::string& session, const std::string& machine, bool focused) {
    std::lock_guard lock(s_focus_mutex);
    std::erase(s_focus, std::pair(session, machine));
    if (focused) s_focus.emplace_back(session, machine);
}

std::vector<std::pair<std::string, std::string>> focused_transcript_sessions() {
    std::vector<std::pair<std::string, std::string>> out;
    {
        std::lock_guard lock(s_registry_mutex);
        for (const auto& s : s_registry.transcripts)
            if (s->transcript) out.push_back(*s->transcript);
    }
    std::lock_guard lock(s_focus_mutex);
    for (const auto& pair : s_focus)
        if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
    return out;
}

bool call_notify_callback(const std::string& from, const std::string& session, const std::string& machine,
                          const std::string& kind, const std::string& title, const std::string& body,
                          const std::string& identifier, const std::string& subtitle) {
    // Held while the application runs: two notices never enter it at once.
    std::lock_guard lock(s_notify_mutex);
    if (!s_notify) return false;
    s_notify(from, session, machine, kind, title, body, identifier, subtitle);
    return true;
}

bool call_clipboard_callback(const std::string& text) {
    std::lock_guard lock(s_clipboard_mutex);
    if (!s_clipboard) return false;
    s_clipboard(text);
    return true;
}

std::vector<SubscriberPtr> notify_candidates(const std::string& session, const std::string& machine) {
    std::vector<SubscriberPtr> out;
    std::lock_guard lock(s_registry_mutex);
    if (auto it = s_registry.by_name.find({session, machine}); it != s_registry.by_name.end()) out = it->second;
    for (const auto& s : s_registry.wildcard)
        if ((s->session == "*" || s->session == session) && (s->machine == "*" || s->machine == machine)) out.push_back(s);
    return out;
}

void set_inbox_arrived_callback(InboxArrivedCallback callback) {
    std::lock_guard lock(s_arrived_mutex);
    s_arrived = std::move(callback);
}
void set_notify_callback(NotifyCallback callback) {
    std::lock_guard lock(s_notify_mutex);
    s_notify = std::move(callback);
}
void set_clipboard_callback(ClipboardCallback callback) {
    std::lock_guard lock(s_clipboard_mutex);
    s_clipboard = std::move(callback);
}

namespace detail {
void reset_subscribers_for_tests() {
    {
        std::lock_guard lock(s_registry_mutex);
        s_registry = Registry{};
    }
    {
        std::lock_guard lock(s_seqs_mutex);
        s_seqs.clear();
    }
    {
        std::lock_guard lock(s_focus_mutex);
        s_focus.clear();
    }
    set_inbox_arrived_callback({});
    set_notify_callback({});
    set_clipboard_callback({});
}
size_t subscriber_count() {
    std::lock_guard lock(s_registry_mutex);
    std::set<std::string> ids;
    for (const auto& list : {&s_registry.wildcard, &s_registry.topics, &s_registry.transcripts})
        for (const auto& s : *list) ids.insert(s->stream_id);
    for (const auto& [k, list] : s_registry.by_session_id)
        for (const auto& s : list) ids.insert(s->stream_id);
    for (const auto& [k, list] : s_registry.by_name)
        for (const auto& s : list) ids.insert(s->stream_id);
    return ids.size();
}
}  // namespace detail

}  // namespace brek::mesh
