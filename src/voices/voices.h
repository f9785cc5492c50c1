#pragma once
// The voice list as the application last sent it ({rows, active} and whatever
// else the app and the phone put there), and the way back to the application
// when a phone or an agent asks for another voice. Every change is announced
// on the world feed as "voices".

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::voices {

// The application's switch: takes a voice id, returns a malloc'd status word or null.
using VoiceSetFn = char* (*)(const char* id);

// The text as a list: a JSON object whose rows is an array and active a string.
std::optional<nlohmann::json> parse(std::string_view text);
// parse, then set; false (with a warning) for a text that is not a list.
bool set_json(std::string_view text);
// Stores the list; true (and a "voices" event) when it differs from the last one.
bool set(nlohmann::json list);
// The stored list, or null before the first.
nlohmann::json snapshot();
// The text ids of the list's rows, in order.
std::vector<std::string> ids(const nlohmann::json& list);

void set_voice_set_fn(VoiceSetFn fn);
// A request to switch to a voice: {"type":"voice_set_ack","id","status"}.
nlohmann::json request(const std::string& id);
nlohmann::json reply(const std::string& id, const std::vector<std::string>& known,
                     const std::optional<std::string>& text);

namespace detail {
void reset();
}  // namespace detail

}  // namespace brek::voices
