#pragma once
// The user's phone preferences (Settings, Phone page): whether agents may ring
// the phone, quiet hours, and which notifications are welcome. The file is
// read afresh on every use and never written here; any fault in it gives the
// defaults. Also the log of test calls placed from Settings.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::phone {

struct Prefs {
    bool calls = true;
    bool quiet = false;
    std::string quiet_from = "22:00";
    std::string quiet_to = "07:00";
    bool notify_done = true;
    bool notify_questions = true;

    bool operator==(const Prefs&) const = default;
};

// ~/.brek; none when HOME is unset.
std::optional<std::filesystem::path> brek_dir();
std::optional<std::filesystem::path> prefs_path();

Prefs load();
Prefs parse(std::string_view text);

// Minute of the day of "H:MM" (0..1439), or none.
std::optional<uint32_t> minutes(std::string_view text);
uint32_t local_minute_now();

// None: the call may go ahead; otherwise the refusal {result, detail}.
std::optional<nlohmann::json> call_gate(const Prefs& prefs, uint32_t minute_now);
bool allow_notify(const Prefs& prefs, std::string_view kind);

// Appends one line to phone-test-calls.log (0600) and logs it.
void log_test_call(const std::string& result);

}  // namespace brek::phone

namespace brek::phone {

// What the phone settings page shows: paired, heard from lately, reachable by
// call or notification. Never fails.
nlohmann::json status();

struct StatusFacts {
    bool paired = false;
    std::optional<std::string> device;
    bool voip_tokens = false;
    bool alert_tokens = false;
    std::optional<double> voip_file_at;
    std::optional<double> alert_file_at;
    std::optional<double> last_seen;
    double now = 0;
};
nlohmann::json status_value(const StatusFacts& facts);

}  // namespace brek::phone
