#pragma once
// Blocking HTTP(S) requests to hosted model and speech services, and the
// connection settings every provider call takes. One request per call, made
// with Beast over OpenSSL: the peer's certificate and name are verified,
// redirects are not followed, connecting may take 15 s and the whole exchange
// 300 s, and an answer body is capped at 64 MiB. An HTTP error status is not a
// failure here: the service's error document comes back as the body, and the
// callers recognise it when they parse it. Keys travel only in headers and
// are never logged.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::providers {

using Headers = std::vector<std::pair<std::string, std::string>>;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The settings of one hosted call; the caller owns it, the calls only read it.
struct ProviderConfig {
    std::string api_key;
    std::optional<std::string> api_base;
    std::optional<std::string> model;
    std::optional<std::string> deployment;
    std::optional<std::string> api_version;
    std::optional<std::string> voice;
    std::optional<std::string> instructions;
};

struct HttpLimits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds total{300000};
    uint64_t max_body = 64ull * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    std::string body;
};

// One request: method "GET" or "POST", an http:// or https:// URL.
Result<HttpResponse> request(std::string_view method, std::string_view url, const Headers& headers,
                             std::string_view body, const HttpLimits& limits = {});

Result<std::string> http_get_json(std::string_view url, const Headers& headers);
Result<std::string> http_post_json(std::string_view url, const Headers& headers, std::string_view body);
// Body bytes in, body bytes out; the one failure text is "HTTP request failed".
Result<std::string> http_post_binary(std::string_view url, const Headers& headers, std::string_view body,
                                     std::string_view content_type);
Result<std::string> http_post_json_raw(std::string_view url, const Headers& headers, std::string_view body);
// The file as the part "file", then one text part per field. A transfer that
// fails gives empty text, which the callers' parsing then reports.
Result<std::string> http_post_multipart(std::string_view url, const Headers& headers, const std::filesystem::path& file,
                                        const FormFields& fields);

// Where a text stops being valid UTF-8, for error texts ("invalid utf-8 sequence at byte N").
std::string utf8_fault(std::string_view bytes);

// Where each hosted service is reached. Tests point every entry at a loopback
// server speaking the service's wire format.
struct Endpoints {
    std::string anthropic = "https://api.anthropic.com";
    std::string openai = "https://api.openai.com";
    std::string deepgram = "https://api.deepgram.com";
    std::string elevenlabs = "https://api.elevenlabs.io";
    // "{region}" stands for the Azure Speech region.
    std::string azure_stt = "https://{region}.stt.speech.microsoft.com";
    std::string azure_tts = "https://{region}.tts.speech.microsoft.com";
};

Endpoints endpoints();

namespace detail {
// Tests: replace the endpoint table (nothing restores the built-in one).
void set_endpoints(std::optional<Endpoints> endpoints);
// Tests: trust this CA file besides the system's.
void set_extra_ca_file(std::optional<std::filesystem::path> file);
}  // namespace detail

}  // namespace brek::providers
