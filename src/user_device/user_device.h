#pragma once
// Which device the user is on (typing on a Mac, phone chat, a call), and the
// line that tells an agent when that changed. Pure functions: the pane
// delivery worker keeps the last device state per session and hands it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brek::user_device {

enum class Kind { Call, Typing, PhoneChat };
std::string_view kind_text(Kind kind);

inline constexpr size_t kPlaceChars = 24;
inline constexpr double kAnnounceGapSeconds = 60;
inline constexpr std::string_view kLineStart = "[brek] The user is now on ";

// ASCII letters, digits, space and "-" only, the first 24 of them, trimmed.
std::string clean_place(std::string_view text);

struct Device {
    std::string place;
    Kind kind = Kind::Typing;

    static Device make(std::string_view place, Kind kind);
    // "{place}|{kind}"; none for an empty place or an unknown kind text.
    static std::optional<Device> from_key(std::string_view key);
    std::string key() const;
    bool operator==(const Device&) const = default;
};

std::string line(const Device& device);
std::string with_line(const std::optional<std::string>& line, std::string_view text);
// (the line, the rest) when the text starts with the line, else (none, the text).
std::pair<std::optional<std::string>, std::string> split_line(std::string_view text);
// The "user_device" member of a message's metadata text.
std::optional<std::string> meta_device(const std::optional<std::string>& meta);
bool is_slash_command(std::string_view text);
std::optional<Device> device_of(std::string_view kind, std::string_view from_session, std::string_view from_machine,
                                std::string_view body, const std::optional<std::string>& meta);

struct Decision {
    std::optional<std::string> line;
    std::optional<std::string> state;  // store it when given
};
Decision decide(std::string_view previous_state, const Device& device, const std::optional<std::string>& this_mac,
                double now_seconds);

std::string mac_kind(std::string_view computer_name);
std::string call_place(std::string_view place, std::string_view fallback);

}  // namespace brek::user_device
