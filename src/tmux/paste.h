#pragma once
// How text reaches a coding agent: a message goes into a tmux paste buffer
// through standard input (never a command line) and is pasted as one
// bracketed paste followed by Enter; for Claude Code panes it is typed in
// sanitised chunks instead. Both ways split into a prepare step (load the
// buffers) and a submit step (paste and press Enter).

#include "base/error.h"
#include "tmux/machine.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brek::tmux {

inline constexpr size_t kDirectKeysMax = 200;  // bytes of literal send-keys text put on a command line
inline constexpr size_t kTypedChunk = 400;     // characters per typed chunk
inline constexpr std::chrono::milliseconds kChunkPause{150};
inline constexpr std::chrono::milliseconds kEnterPause{500};

Result<void> send_keys(std::string_view target, std::string_view keys, bool literal, const Machine& machine);
Result<void> interrupt(std::string_view target, const Machine& machine);
Result<void> send_via_buffer(std::string_view target, std::string_view text, const Machine& machine);

// Loads the text into a new "brek-delivery-<pid>-<n>" buffer and returns its name.
Result<std::string> prepare_message(std::string_view text, const Machine& machine);
Result<void> load_buffer_from_stdin(const std::string& buffer, std::string_view bytes, const Machine& machine);
// One tmux invocation: bracketed paste of the buffer (deleting it), then Enter in the same pane.
Result<void> submit_prepared_message(std::string_view target, const std::string& buffer, const Machine& machine);
Result<void> send_message_attempt(std::string_view target, std::string_view bytes, const std::string& buffer,
                                  const Machine& machine);

std::vector<std::string> typed_chunks(std::string_view text, size_t max_chars);
Result<std::vector<std::string>> prepare_typed_message(std::string_view text, const Machine& machine);
Result<void> submit_typed_message(std::string_view target, const std::vector<std::string>& buffers,
                                  const Machine& machine);
void discard_buffers(const std::vector<std::string>& buffers, const Machine& machine);

// Types (Claude Code panes) or pastes the message and presses Enter.
Result<void> send_message_to_pane(std::string_view target, std::string_view message, const Machine& machine);
inline Result<void> send_command(std::string_view target, std::string_view command, const Machine& machine) {
    return send_message_to_pane(target, command, machine);
}

// Next buffer names of the two process-wide counters.
std::string next_delivery_buffer();
std::string next_message_buffer();

}  // namespace brek::tmux
