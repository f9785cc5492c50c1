// Azure Speech: recognition of a WAV file and synthesis from SSML.
#include "providers/speech.h"

#include "providers/wire.h"

namespace brek::providers {

using namespace wire;

namespace {

Result<std::string> azure_host(const ProviderConfig& config, const std::string& pattern) {
    if (!config.api_base) return fail("Azure Speech: missing region (api_base)");
    const std::string& region = *config.api_base;
    if (region.empty()) return fail("Azure Speech: invalid region (api_base)");
    for (char c : region)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return fail("Azure Speech: invalid region (api_base)");
    std::string host = pattern;
    if (const size_t at = host.find("{region}"); at != std::string::npos) host.replace(at, 8, region);
    return host;
}

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

namespace azure_speech {

std::string ssml(std::string_view voice, std::string_view text) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" +
           xml_escape(voice) + "'>" + xml_escape(text) + "</voice></speak>";
}

Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio) {
    const std::string host = BREK_TRY(azure_host(config, endpoints().azure_stt));
    const std::string bytes = BREK_TRY(read_audio(audio));
    const std::string answer = BREK_TRY(http_post_binary(
        host + "/speech/recognition/conversation/cognitiveservices/v1?language=en-US",
        {{"Ocp-Apim-Subscription-Key", config.api_key}}, bytes, "audio/wav; codecs=audio/pcm; samplerate=16000"));
    const json doc = BREK_TRY(parse_answer(answer));
    auto status = string_at(doc, "RecognitionStatus");
    if (!status) return fail("unexpected response: " + answer);
    if (*status != "Success") return fail("Recognition failed: " + *status);
    if (auto display = string_at(doc, "DisplayText")) return *display;
    return fail("no DisplayText");
}

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    const std::string host = BREK_TRY(azure_host(config, endpoints().azure_tts));
    return http_post_binary(host + "/cognitiveservices/v1",
                            {{"Ocp-Apim-Subscription-Key", config.api_key},
                             {"X-Microsoft-OutputFormat", "audio-16khz-128kbitrate-mono-mp3"}},
                            ssml(config.voice.value_or("en-US-JennyNeural"), text), "application/ssml+xml");
}

}  // namespace azure_speech

}  // namespace brek::providers
