#pragma once
// The active pair of spoken cues (played when the microphone is muted and
// unmuted) with a short fingerprint, so a phone fetches a pair only once.
// A new pair is announced on the world feed as "voice_cues".

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::voice_cues {

inline constexpr size_t kMinWav = 45;
inline constexpr size_t kMaxWav = 524288;

struct Cues {
    std::string voice;    // trimmed
    std::string sha;      // 16 lower-case hex digits
    std::string muted;    // WAV bytes
    std::string unmuted;  // WAV bytes
};

// Checks the voice and both sounds (small WAV files) and fingerprints the pair.
std::optional<Cues> make(std::string_view voice, std::string muted, std::string unmuted);
// Makes the pair active; true when its fingerprint differs from the last.
bool set(Cues cues);
std::optional<Cues> active();
// {"voice","sha"} of the active pair, or null.
nlohmann::json summary();
// The answer to a client that holds `have`: {"type":"voice_cues", …}.
nlohmann::json reply(const std::optional<Cues>& cues, const std::optional<std::string>& have);
// Reads both files, makes and sets the pair; false (with a warning) when any check fails.
bool set_from_files(std::string_view voice, const std::filesystem::path& muted, const std::filesystem::path& unmuted);

namespace detail {
void reset();
}  // namespace detail

}  // namespace brek::voice_cues
