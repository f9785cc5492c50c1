// Deepgram: transcription of a file or of a URL it fetches, and Aura speech.
#include "providers/speech.h"

#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace {

std::optional<std::string> deepgram_transcript(const json& doc) {
    const json* node = &doc;
    for (const char* step : {"results", "channels", "0", "alternatives", "0", "transcript"}) {
        if (step[0] == '0') {
            if (!node->is_array() || node->empty()) return std::nullopt;
            node = &(*node)[0];
        } else {
            if (!node->is_object() || !node->contains(step)) return std::nullopt;
            node = &(*node)[step];
        }
    }
    if (!node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

std::string deepgram_query(const std::string& model) {
    return "/v1/listen?model=" + url_escape(model) + "&smart_format=true&punctuate=true";
}

Headers deepgram_headers(const ProviderConfig& config) {
    return {{"Authorization", "Token " + config.api_key}};
}

}  // namespace

namespace deepgram {

std::string content_type_for(const std::filesystem::path& audio) {
    const std::string name = audio.string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "audio/wav";
    const std::string ext = name.substr(dot + 1);
    if (ext == "wav") return "audio/wav";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "ogg") return "audio/ogg";
    if (ext == "m4a") return "audio/mp4";
    if (ext == "flac") return "audio/flac";
    return "audio/wav";
}

Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio) {
    const std::string bytes = BREK_TRY(read_audio(audio));
    const std::string answer =
        BREK_TRY(http_post_binary(endpoints().deepgram + deepgram_query(config.model.value_or("nova-3")),
                                  deepgram_headers(config), bytes, content_type_for(audio)));
    const json doc = BREK_TRY(parse_answer(answer));
    if (auto transcript = deepgram_transcript(doc)) return *transcript;
    return fail("no transcript in response: " + first_chars(answer, 200));
}

Result<std::string> transcribe_url(const ProviderConfig& config, std::string_view url) {
    const std::string answer =
        BREK_TRY(http_post_json(endpoints().deepgram + deepgram_query(config.model.value_or("nova-3")),
                                deepgram_headers(config), compact(json{{"url", url}})));
    const json doc = BREK_TRY(parse_text(answer));
    if (auto transcript = deepgram_transcript(doc)) return *transcript;
    return fail("no transcript");
}

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    return http_post_binary(endpoints().deepgram + "/v1/speak?model=" +
                                url_escape(config.voice.value_or("aura-2-thalia-en")) + "&encoding=mp3",
                            deepgram_headers(config), compact(json{{"text", text}}), "application/json");
}

}  // namespace deepgram

}  // namespace brek::providers
