// OpenAI speech: transcription and synthesis, and synthesis through an Azure
// OpenAI deployment.
#include "providers/speech.h"

#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace openai {

Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio) {
    const std::string answer = BREK_TRY(http_post_multipart(
        endpoints().openai + "/v1/audio/transcriptions", {{"Authorization", "Bearer " + config.api_key}}, audio,
        {{"model", config.model.value_or("whisper-1")}, {"response_format", "json"}}));
    const json doc = BREK_TRY(parse_text(answer));
    return text_member(doc, answer);
}

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    json body = {{"model", config.model.value_or("tts-1")},
                 {"input", text},
                 {"voice", config.voice.value_or("alloy")},
                 {"response_format", "mp3"}};
    if (config.instructions) body["instructions"] = *config.instructions;
    return http_post_binary(endpoints().openai + "/v1/audio/speech", {{"Authorization", "Bearer " + config.api_key}},
                            compact(body), "application/json");
}

}  // namespace openai

namespace azure_openai {

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    if (!config.api_base) return fail("Azure: missing api_base");
    const std::optional<std::string> deployment = config.deployment ? config.deployment : config.model;
    if (!deployment) return fail("Azure: missing deployment");
    const std::string url =
        without_trailing_slashes(*config.api_base) + "/openai/deployments/" + url_escape(*deployment) +
        "/audio/speech?api-version=" + url_escape(config.api_version.value_or("2025-03-01-preview"));
    const json body = {{"input", text}, {"voice", config.voice.value_or("alloy")}, {"response_format", "mp3"}};
    return http_post_binary(url, {{"api-key", config.api_key}}, compact(body), "application/json");
}

}  // namespace azure_openai

}  // namespace brek::providers
