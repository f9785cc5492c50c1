#pragma once
// Inbox to pane: one delivery worker per open agent session, a named thread
// that takes the session's inbox rows from the mesh hub and pastes them into
// its tmux pane (rows with a durable job are left to the durable delivery,
// which the worker drives on the same thread); the text each message is pasted
// as (a header naming the sender, how to answer, the user's device line,
// recall hints and house-rule reminders); and the device line itself.

#include "agent_inbox/agent_inbox.h"
#include "tmux/machine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::inbox_to_pane {

using agent_inbox::InboxEntry;

// ---- The user's device, as the user-device rules name it.
enum class Way { Call, Typing, PhoneChat };
std::string_view way_word(Way way);  // "call", "typing", "phone chat"
struct Device {
    std::string place;
    Way way = Way::Typing;
    bool operator==(const Device&) const = default;
};
struct Decision {
    std::optional<std::string> line;
    std::optional<std::string> new_value;
};

// ---- The services this module takes from others, as one slot; an empty member
// keeps its default (the user-device rules, the house rules, this computer's name).
struct Services {
    // The device a message came from (kind, from_session, from_machine, body, meta).
    std::function<std::optional<Device>(const std::string&, const std::string&, const std::string&,
                                        const std::string&, const std::optional<std::string>&)>
        device_of;
    // The line to tell and the pane option's new value (previous value, device, this computer's kind, now).
    std::function<Decision(const std::string&, const Device&, const std::optional<std::string>&, double)> decide;
    // The kind of computer a computer name names.
    std::function<std::string(const std::string&)> mac_kind;
    // The house-rule reminder for (target, to_machine, body).
    std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&)>
        house_rules_nudge;
    // This computer's display name.
    std::function<std::string()> local_name;
    // The reply address of a relayed message's meta.
    std::function<std::optional<std::string>(const std::optional<std::string>&)> reply_address;
    // Tells the voice timing that a voice line reached its pane.
    std::function<void(const std::string&)> speak_pasted;
};
void set_services(Services services);
Services services();

// ---- Message format
std::string format_for_kind(const InboxEntry& entry);
std::string decorated_body(const std::string& target, const InboxEntry& entry);
bool should_paste(const InboxEntry& entry);
std::string format_system_event_on(const InboxEntry& entry, const std::string& machine_name);
std::string format_system_event(const InboxEntry& entry);
bool pastes_system_event(std::string_view topic);
std::optional<std::string> system_topic_for(std::string_view machine_name);

// ---- Device line
std::string with_device_line(const InboxEntry& entry, std::string text);
std::string user_device_meta(const Device& device);
std::string this_mac();
// The computer's own name: the pretty host name, else the host name.
std::string computer_name();

// ---- Workers
void start_all();
void ensure_for(int64_t session_id, const std::string& tmux_name, const std::string& machine);
void stop_for(int64_t session_id);
void stop_all_for_session(const std::string& tmux_name);
bool is_running(int64_t session_id);

// Fills the durable delivery's text slots with this module's format and device line.
void install();

namespace detail {
// Tests: the wait for the next hub event (2 s in service).
void set_pass_wait(std::chrono::milliseconds wait);
uint64_t passes(int64_t session_id);
// Puts back to unread the rows whose paste a killed process left unfinished (once per start in service).
void settle_interrupted_pastes();
void reset_for_tests();
}  // namespace detail

}  // namespace brek::inbox_to_pane
