// The text a message is pasted as: its kind's header and reply instruction,
// the user's device line in front, recall hints and house-rule reminders after.

#include "inbox_to_pane/inbox_to_pane.h"

#include "agent_delivery/agent_delivery.h"
#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "house_rules/house_rules.h"
#include "hub_relay/hub_relay.h"
#include "machine/machine.h"
#include "session_log/delegation.h"
#include "user_device/user_device.h"

#include <fmt/format.h>

#include <limits>

namespace brek::inbox_to_pane {
namespace {

constexpr std::string_view kLog = "brek_core::inbox_to_pane";
Hook<Services> s_services;

Way way_of(user_device::Kind kind) {
    switch (kind) {
        case user_device::Kind::Call: return Way::Call;
        case user_device::Kind::Typing: return Way::Typing;
        case user_device::Kind::PhoneChat: return Way::PhoneChat;
    }
    return Way::Typing;
}
user_device::Kind kind_of(Way way) {
    switch (way) {
        case Way::Call: return user_device::Kind::Call;
        case Way::Typing: return user_device::Kind::Typing;
        case Way::PhoneChat: return user_device::Kind::PhoneChat;
    }
    return user_device::Kind::Typing;
}

}  // namespace

void set_services(Services s) { s_services.set(std::move(s)); }

Services services() {
    auto installed = s_services.get();
    Services s = installed ? *installed : Services{};
    if (!s.device_of)
        s.device_of = [](const std::string& kind, const std::string& from_session, const std::string& from_machine,
                         const std::string& body, const std::optional<std::string>& meta) -> std::optional<Device> {
            auto d = user_device::device_of(kind, from_session, from_machine, body, meta);
            if (!d) return std::nullopt;
            return Device{d->place, way_of(d->kind)};
        };
    if (!s.decide)
        s.decide = [](const std::string& previous, const Device& d, const std::optional<std::string>& this_mac,
                      double now) {
            auto decided = user_device::decide(previous, user_device::Device::make(d.place, kind_of(d.way)), this_mac, now);
            return Decision{decided.line, decided.state};
        };
    if (!s.mac_kind) s.mac_kind = [](const std::string& name) { return user_device::mac_kind(name); };
    if (!s.house_rules_nudge)
        s.house_rules_nudge = [](const std::string& target, const std::string& to_machine, const std::string& body) {
            return house_rules::nudge(target, to_machine, body);
        };
    if (!s.local_name) s.local_name = [] {
        const std::string name = computer_name();
        return name.empty() ? std::string("this Mac") : name;
    };
    // A message relayed from another computer is answered at its sender's relay address.
    if (!s.reply_address) s.reply_address = [](const std::optional<std::string>& meta) {
        return hub_relay::reply_address(meta);
    };
    if (!s.speak_pasted) s.speak_pasted = [](const std::string&) {};
    return s;
}

std::string format_for_kind(const InboxEntry& e) {
    if (e.kind == "message") {
        if (e.body.size() >= 17 && e.body.starts_with("[no reply needed]"))
            return fmt::format("[mesh:{}/{}] {}\n\n(No reply needed: do not answer this message.)", e.from_machine,
                               e.from_session, e.body);
        std::string instruction;
        if (e.from_session_id) {
            instruction = "Reply via converse " + session_log::reply_to(*e.from_session_id).arg() + " when done.";
        } else if (auto address = services().reply_address(e.meta)) {
            instruction = "Reply via converse session=\"" + *address + "\" when done.";
        } else {
            instruction = fmt::format("Find '{}' on '{}' with search_sessions before replying.", e.from_session,
                                      e.from_machine);
        }
        return fmt::format("[mesh:{}/{}] {}\n\n({})", e.from_machine, e.from_session, e.body, instruction);
    }
    if (e.kind == "report") return fmt::format("[from:{}] {}", e.from_session, e.body);
    if (e.kind == "report_reply") return fmt::format("[mesh:{}] {}", e.from_session, e.body);
    return e.body;
}

std::string decorated_body(const std::string& target, const InboxEntry& e) {
    std::string text = with_device_line(e, format_for_kind(e));
    if (e.from_session == "brek-ambient") return text;
    text += agent_delivery::services().recall_attach(e);
    if (auto nudge = services().house_rules_nudge(target, e.to_machine, e.body)) {
        text += *nudge;
        log::info(kLog, "house_rules: rode along on inbox #{} to '{}'", e.id, target);
    }
    return text;
}

bool should_paste(const InboxEntry& e) {
    static constexpr std::string_view kKinds[] = {"message",    "report",          "report_reply", "voice-in",
                                                  "voice_transcript", "user_typed", "system_nudge"};
    for (auto k : kKinds)
        if (e.kind == k) return true;
    return false;
}

std::string format_system_event_on(const InboxEntry& e, const std::string& machine_name) {
    auto parsed = json::parse(e.body);
    int64_t free_mb = -1;
    if (parsed && parsed->is_object())
        if (auto it = parsed->find("free_mb"); it != parsed->end() && it->is_number_integer()) {
            if (it->is_number_unsigned()) {
                const auto u = it->get<uint64_t>();
                if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) free_mb = static_cast<int64_t>(u);
            } else {
                free_mb = it->get<int64_t>();
            }
        }
    if (e.topic == "system.memory.warning")
        return fmt::format("[brek-system] \u26A0\uFE0F {}: memory warning, {} MB free. Consider pausing heavy work "
                           "(builds, ML, image gen) on {} until pressure clears.",
                           machine_name, free_mb, machine_name);
    if (e.topic == "system.memory.critical")
        return fmt::format("[brek-system] \U0001F6A8 {}: memory critical, {} MB free. Pause heavy work on {} now "
                           "\u2014 it is about to swap.",
                           machine_name, free_mb, machine_name);
    return fmt::format("[brek-system] {}: {}: {}", machine_name, e.topic, e.body);
}

std::string format_system_event(const InboxEntry& e) { return format_system_event_on(e, services().local_name()); }

bool pastes_system_event(std::string_view topic) { return !(topic.size() >= 13 && topic.starts_with("system.memory")); }

std::optional<std::string> system_topic_for(std::string_view machine_name) {
    if (machine::is_local(machine_name)) return std::string("system.*");
    return std::nullopt;
}

void install() {
    auto s = agent_delivery::services();
    s.decorated_body = [](const std::string& target, const InboxEntry& e) { return decorated_body(target, e); };
    s.format_for_kind = [](const InboxEntry& e) { return format_for_kind(e); };
    s.with_device_line = [](const InboxEntry& e, const std::string& text) { return with_device_line(e, text); };
    agent_delivery::set_services(std::move(s));
}

}  // namespace brek::inbox_to_pane
