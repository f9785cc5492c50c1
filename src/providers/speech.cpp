#include "providers/speech.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "providers/completion.h"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace brek::providers {

using nlohmann::json;

namespace {

// Audio files are read whole and sent in one body, under the same cap as answers.
constexpr size_t kAudioLimit = 64 * 1024 * 1024;

Result<std::string> read_audio(const std::filesystem::path& audio) {
    auto bytes = paths::read_file(audio, kAudioLimit + 1);
    if (!bytes) return fail("read audio: " + system_text(bytes.error()));
    if (bytes->size() > kAudioLimit) return fail("read audio: file exceeds the 64 MiB limit");
    return std::move(*bytes);
}

Result<json> parse_answer(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) return fail("UTF-8: invalid utf-8 sequence in answer");
    auto doc = brek::json::parse(bytes);
    if (!doc) return fail("parse: " + doc.error().message);
    return std::move(*doc);
}

Result<json> parse_text(std::string_view text) {
    auto doc = brek::json::parse(text);
    if (!doc) return fail("parse: " + doc.error().message);
    return std::move(*doc);
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> string_at(const json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The region becomes part of a host name: letters, digits and "-" only.
Result<std::string> azure_host(const ProviderConfig& config, const std::string& pattern) {
    if (!config.api_base) return fail("Azure Speech: missing region (api_base)");
    const std::string& region = *config.api_base;
    if (region.empty()) return fail("Azure Speech: invalid region (api_base)");
    for (char c : region)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return fail("Azure Speech: invalid region (api_base)");
    std::string host = pattern;
    if (const size_t at = host.find("{region}"); at != std::string::npos) host.replace(at, 8, region);
    return host;
}

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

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
    return "/v1/listen?model=" + detail::url_escape(model) + "&smart_format=true&punctuate=true";
}

Headers deepgram_headers(const ProviderConfig& config) { return {{"Authorization", "Token " + config.api_key}}; }

Result<std::string> text_member(const json& doc, std::string_view answer) {
    if (auto t = string_at(doc, "text")) return *t;
    return fail("no text in response: " + detail::first_chars(answer, 200));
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
    return fail("no transcript in response: " + detail::first_chars(answer, 200));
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
                                detail::url_escape(config.voice.value_or("aura-2-thalia-en")) + "&encoding=mp3",
                            deepgram_headers(config), compact(json{{"text", text}}), "application/json");
}

}  // namespace deepgram

namespace elevenlabs {

Result<std::string> transcribe(const ProviderConfig& config, const std::filesystem::path& audio) {
    const std::string answer = BREK_TRY(http_post_multipart(
        endpoints().elevenlabs + "/v1/speech-to-text", {{"xi-api-key", config.api_key}}, audio,
        {{"model_id", config.model.value_or("scribe_v2")}, {"language_code", "en"}, {"timestamps_granularity", "word"}}));
    const json doc = BREK_TRY(parse_text(answer));
    if (doc.is_object() && doc.contains("detail")) return fail("Scribe error: " + compact(doc["detail"]));
    return text_member(doc, answer);
}

Result<std::string> speak(const ProviderConfig& config, std::string_view text) {
    const json body = {{"text", text},
                       {"model_id", config.model.value_or("eleven_multilingual_v2")},
                       {"voice_settings", {{"stability", 0.5}, {"similarity_boost", 0.75}}}};
    return http_post_binary(endpoints().elevenlabs + "/v1/text-to-speech/" +
                                detail::url_escape(config.voice.value_or("88t25Vlo6OpxZm9anJJY")),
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
    const std::string url = detail::without_trailing_slashes(*config.api_base) + "/openai/deployments/" +
                            detail::url_escape(*deployment) + "/audio/speech?api-version=" +
                            detail::url_escape(config.api_version.value_or("2025-03-01-preview"));
    const json body = {{"input", text}, {"voice", config.voice.value_or("alloy")}, {"response_format", "mp3"}};
    return http_post_binary(url, {{"api-key", config.api_key}}, compact(body), "application/json");
}

}  // namespace azure_openai

}  // namespace brek::providers
