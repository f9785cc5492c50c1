#pragma once
// How the voice floor reads an owner text: a session of this Mac ("id:" and
// its number), the application's own gate listener ("brek-gate", or
// "brek-gate@..."), or any other text as a name (a phone caller, another Mac's
// owner reference). Owners are compared in that reading, never as raw text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::floor {

struct FloorOwner {
    enum class Kind { Id, GateListener, Name };
    Kind kind = Kind::Name;
    int64_t id = 0;    // Id
    std::string name;  // Name: the trimmed text (possibly empty)

    static FloorOwner parse(std::string_view text);
    // "id:" and the number, "brek-gate", or the name.
    std::string as_string() const;
    bool operator==(const FloorOwner&) const = default;
};

// Both texts name the same owner: both the gate listener, ids with the same
// number (id:007 is id:7), or names equal byte for byte after trimming.
bool same_owner(std::string_view a, std::string_view b);

bool is_gate_listener(std::string_view owner);

// A text another Mac can resolve: not "id:..", a "/" after at least one
// character, and an "@" somewhere after that "/".
bool is_owner_ref(std::string_view text);
// The text before the first "/" of an owner reference.
std::optional<std::string> ref_machine(std::string_view ref);

// "<machine>/id:<n>": the machine and the session number.
std::optional<std::pair<std::string, int64_t>> parse_qualified_id(std::string_view text);

}  // namespace brek::floor
