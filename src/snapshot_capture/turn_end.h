#pragma once
// The end of an agent's turn, while the central stream is off: a short notice
// of the outcome for the user, classified by the local turn-message model
// when the user runs one, and the turn end recorded in the registry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::snapshot_capture {

struct TurnEndNotice {
    std::string tmux_name;
    std::string machine_id;
    std::string source;  // "claude-stop"
    std::string title;
    std::string body;
    std::string topic;  // "brek.turnend.{tmux name}"
};

// What runs beside a turn end, installed by the layers that own it (the
// notice to the user, the agent-failure check, the session digest). An empty
// slot is skipped.
struct TurnEndHooks {
    std::function<void(const TurnEndNotice&)> notify_user;
    std::function<void(const std::string& tmux_name, const std::string& machine_id, const std::string& screen)>
        check_pane;
    std::function<void(const std::string& tmux_name, const std::string& machine_id)> digest;
};
void set_turn_end_hooks(TurnEndHooks hooks);

// The newest stored snapshot of the session as notice text ("…" and at most
// 1600 characters, whitespace collapsed), then notify_turn_complete.
// Nothing while the central stream is on.
void confirm_turn_end(const std::string& tmux_name, const std::string& machine_id);
void notify_turn_complete(const std::string& tmux_name, const std::string& machine_id, const std::string& screen);

// The pieces, for their callers and tests.
std::string screen_text(std::string_view content);
// BREK_TURNMSG_PORT as a port, or nothing when it is unset or not 0..65535.
std::optional<uint16_t> turnmsg_port(const char* value);
struct Classification {
    std::string state;
    std::string message;
};
// The model's "[state] message" from a whole HTTP response, or nothing.
std::optional<Classification> classify_answer(std::string_view response);

}  // namespace brek::snapshot_capture
