#pragma once
// The computer's voices as the application last published them, and the way
// back to the application when the phone or an agent asks for another one.
// The core reads only each row's `id` and passes everything else through.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brek::voices {

// A published list must be an object with `rows` an array and `active` a text.
bool valid(const nlohmann::json& list);

// Stores the list; true (and the world event "voices") when it is new or differs.
bool set(nlohmann::json list);
// A copy of the list, or null before the first one.
nlohmann::json snapshot();
// The text `id` of each row, in row order.
std::vector<std::string> ids(const nlohmann::json& list);

// The application's switch: the voice id in, its short status word out (none: no answer).
using SetFn = std::function<std::optional<std::string>(const std::string& id)>;
void set_voice_set_fn(SetFn fn);

// {"type":"voice_set_ack","id":..,"status":..}: "unknown" for an id not in
// the list (the application is not asked), else the application's word, or
// "unavailable" when it gives none.
nlohmann::json request(const std::string& id);
nlohmann::json reply(const std::string& id, const std::vector<std::string>& known, const std::optional<std::string>& answer);

namespace detail {
void reset();
}

}  // namespace brek::voices
