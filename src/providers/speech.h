#pragma once
// Batch speech through hosted services: a recorded audio file to text, and
// text to spoken audio, each one blocking request and one whole answer.
// Synthesis returns the service's bytes as they came (an error document
// included: the caller's player finds out); transcription turns a service's
// error answer into an error text.

#include "base/error.h"
#include "providers/http.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brek::providers {

namespace azure_speech {
Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio);
Result<std::string> speak(const ProviderConfig& config, std::string_view text);
// The SSML document spoken by `speak` (text and voice XML-escaped).
std::string ssml(std::string_view voice, std::string_view text);
}  // namespace azure_speech

namespace deepgram {
Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio);
Result<std::string> transcribe_url(const ProviderConfig& config, std::string_view url);
Result<std::string> speak(const ProviderConfig& config, std::string_view text);
// The content type sent for an audio file, by its extension.
std::string content_type_for(const std::filesystem::path& audio);
}  // namespace deepgram

namespace elevenlabs {
Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio);
Result<std::string> speak(const ProviderConfig& config, std::string_view text);
// (voice id, name) pairs.
Result<std::vector<std::pair<std::string, std::string>>> list_voices(std::string_view api_key);
}  // namespace elevenlabs

namespace openai {
Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio);
Result<std::string> speak(const ProviderConfig& config, std::string_view text);
}  // namespace openai

namespace azure_openai {
Result<std::string> speak(const ProviderConfig& config, std::string_view text);
}  // namespace azure_openai

}  // namespace brek::providers
