#pragma once
// The on-device language model the application hosts: finding a model's folder
// by name, and one chat completion through the chat function the application
// registers (brek_set_mlx_chat_fn). The core only hands messages over and
// takes the answer back; loading and generating are the application's.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::local_chat {

// The application's entries: messages as JSON text and the most tokens to
// generate in, a malloc'd answer (or null on failure) out; the answer goes
// back through the paired release function.
using ChatFn = char* (*)(const char* messages_json, int32_t max_tokens);
using FreeFn = void (*)(char* answer);
// Null for either empties the slot.
void set_chat_fns(ChatFn chat, FreeFn release);

// Where model folders are looked for.
struct Places {
    std::optional<std::filesystem::path> executable;  // the running program
    std::optional<std::filesystem::path> home;        // HOME
    std::optional<std::filesystem::path> data_home;   // XDG_DATA_HOME
    // This process's own places.
    static Places current();
};

// The folders a model of this name may be in, first choice first: the
// installation's share/BrekTerminal/{name} beside the program's folder, the
// data folder's models/{name}, ~/models/{name}, and models/{name} relative to
// the current folder (always there, so the list is never empty).
std::vector<std::filesystem::path> model_candidates(std::string_view name, const Places& places);

// The first candidate holding a regular config.json; else the first candidate,
// so a missing model still names a definite path the caller can report.
std::string resolve_mlx_model(std::string_view name, const Places& places = Places::current());

struct Message {
    std::string role;
    std::string content;
};

// The model's answer (whatever it says counts as an answer), or why none came.
// Blocks for the whole generation.
Result<std::string> mlx_chat(const std::vector<Message>& messages, int32_t max_tokens);

}  // namespace brek::local_chat
