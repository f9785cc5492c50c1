#pragma once
// The Settings window's entry to the mail pull inboxes: turning the top-level
// Manager's Gmail inbox on and off, its interval and its sender filters.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brek::pull_inbox {

inline constexpr int64_t kDefaultEveryMinutes = 30;
inline constexpr int64_t kMinEveryMinutes = 5;
inline constexpr int64_t kMaxEveryMinutes = 1440;

struct SettingsOn {
    std::string account;
    int64_t every_minutes = kDefaultEveryMinutes;
};
struct SettingsOff {
    int64_t inbox_id = 0;
};
struct SettingsEvery {
    int64_t inbox_id = 0;
    int64_t every_minutes = kDefaultEveryMinutes;
};
struct SettingsFilters {
    int64_t inbox_id = 0;
    std::string allow;
    std::string block;
};
using SettingsAction = std::variant<SettingsOn, SettingsOff, SettingsEvery, SettingsFilters>;

Result<SettingsAction> parse_settings_inbox(std::string_view text);
// The success text, or the failure text as the error.
Result<std::string> settings_inbox(const SettingsAction& action);

}  // namespace brek::pull_inbox
