// ElevenLabs: Scribe transcription, speech, and the account's voices.
#include "providers/speech.h"

#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace elevenlabs {

Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio) {
    const std::string answer = BREK_TRY(http_post_multipart(endpoints().elevenlabs + "/v1/speech-to-text",
                                                            {{"xi-api-key", config.api_key}}, audio,
                                                            {{"model_id", config.model.value_or("scribe_v2")},
                                                             {"language_code", "en"},
                                                             {"timestamps_granularity", "word"}}));
    const json doc = BREK_TRY(parse_text(answer));
    if (doc.is_object() && doc.contains("detail")) return fail("Scribe error: " + compact(doc["detail"]));
    return text_member(doc, answer);
}

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    const json body = {{"text", text},
                       {"model_id", config.model.value_or("eleven_multilingual_v2")},
                       {"voice_settings", {{"stability", 0.5}, {"similarity_boost", 0.75}}}};
    return http_post_binary(
        endpoints().elevenlabs + "/v1/text-to-speech/" + url_escape(config.voice.value_or("88t25Vlo6OpxZm9anJJY")),
        {{"xi-api-key", std::string(config.api_key)}}, compact(body), "application/json");
}

Result<std::vector<std::pair<std::string, std::string>>> list_voices(std::string_view api_key) {
    // A failed transfer reads as an empty answer, which then fails to parse.
    auto response = request("GET", endpoints().elevenlabs + "/v1/voices", {{"xi-api-key", std::string(api_key)}}, {});
    const std::string answer = response ? std::move(response->body) : std::string();
    const json doc = BREK_TRY(parse_answer(answer));
    if (!doc.is_object() || !doc.contains("voices") || !doc["voices"].is_array()) return fail("no voices");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& voice : doc["voices"]) {
        auto id = string_at(voice, "voice_id");
        auto name = string_at(voice, "name");
        if (id && name) out.emplace_back(*id, *name);
    }
    return out;
}

}  // namespace elevenlabs

}  // namespace brek::providers
