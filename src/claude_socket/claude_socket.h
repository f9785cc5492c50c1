#pragma once
// Handing a message to a Claude Code process over its own message socket, so
// it enters the conversation as a user turn without being typed into the
// pane. We find the process under the pane, check it was launched to accept
// such messages, read the socket and token it registered in its session
// folder, and write one framed message. The token goes only to a socket whose
// listening process is that same process of this user.

#include "base/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::claude_socket {

// What a process must carry on its argument line to accept socket messages.
inline constexpr std::string_view kLaunchMark = "\"crossSessionInbound\":\"accept\"";
// The sender named in every frame; nothing listens there.
inline constexpr std::string_view kSenderAddress = "uds:/tmp/brek-delivery.sock";

struct Peer {
    uint32_t pid = 0;
    std::filesystem::path socket;
    std::string token;

    // The token never appears in it.
    std::string debug() const;
};

struct Delivered {
    uint32_t pid = 0;
    std::string msg_id;
};

// On unless BREK_CLAUDE_SOCKET is exactly "0".
bool enabled();

// The process id and message id, or the reason the route failed.
std::expected<Delivered, std::string> deliver(std::string_view pane_target, std::string_view text);

std::optional<uint32_t> claude_pid_for_pane(std::string_view pane_target);
// The Claude process in a process table ("pid ppid comm" lines) at or below `root`.
std::optional<uint32_t> claude_pid_in(std::string_view ps_output, uint32_t root);
bool launched_accepting(std::string_view args);
std::optional<Peer> peer_in(const std::filesystem::path& folder, uint32_t pid);
std::expected<std::string, std::string> send(const Peer& peer, std::string_view text);
std::string frame(std::string_view token, std::string_view msg_id, std::string_view text);
// A fresh version-4 UUID in its 36-character text form.
std::string new_message_id();

}  // namespace brek::claude_socket
