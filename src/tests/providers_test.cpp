// Hosted model and speech calls against loopback stand-ins that speak each
// service's wire format: what goes out (paths, key headers, bodies, multipart
// parts) and what comes back (answers, error objects, audio bytes), the
// request layer's limits, and one exchange over TLS with a test CA.

#include "providers/completion.h"
#include "providers/http.h"
#include "providers/speech.h"

#include "http_server/http_server.h"
#include "tests/support/home_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace brek::providers {
namespace {

namespace fs = std::filesystem;
using namespace brek::testing;
using json = nlohmann::json;

// A stand-in service: every request is recorded; the answer for a path is set by the test.
class FakeService {
public:
    struct Seen {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
            return std::nullopt;
        }
    };

    FakeService() {
        auto server = http_server::Server::start({}, [this](const http_server::Request& r) {
            std::lock_guard lock(m_mutex);
            m_seen.push_back({r.method, r.target, r.body, r.headers});
            return m_answer;
        });
        EXPECT_TRUE(server);
        m_server = std::move(*server);
        const std::string base = url();
        detail::set_endpoints(Endpoints{base, base, base, base, base, base});
    }
    ~FakeService() { m_server->stop(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }
    void answer(int status, std::string body, std::string content_type = "application/json") {
        std::lock_guard lock(m_mutex);
        m_answer = http_server::Response::json(status, std::move(body));
        m_answer.content_type = std::move(content_type);
    }
    void answer_raw(http_server::Response response) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(response);
    }
    Seen last() {
        std::lock_guard lock(m_mutex);
        return m_seen.empty() ? Seen{} : m_seen.back();
    }
    size_t count() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }

private:
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
    http_server::Response m_answer = http_server::Response::json(200, "{}");
    std::unique_ptr<http_server::Server> m_server;
};

// A port nothing listens on.
std::string dead_url() {
    auto server = http_server::Server::start({}, [](const http_server::Request&) { return http_server::Response{}; });
    const uint16_t port = (*server)->port();
    (*server)->stop();
    return "http://127.0.0.1:" + std::to_string(port);
}

TEST(ProviderHttp, ErrorStatusesAreBodiesAndTransportFailuresAreErrors) {
    FakeService service;
    service.answer(401, R"({"error":{"message":"bad key"}})");
    EXPECT_EQ(http_post_json(service.url() + "/x", {}, "{}"), std::string(R"({"error":{"message":"bad key"}})"));

    // A header value with a quote arrives as it was; one that could end its line is refused.
    ASSERT_TRUE(http_get_json(service.url() + "/h", {{"X-Key", "a\"b\\c"}}));
    EXPECT_EQ(service.last().header("X-Key"), "a\"b\\c");
    EXPECT_EQ(service.last().method, "GET");
    auto injected = http_get_json(service.url() + "/h", {{"X-Key", "v\r\nX-Evil: 1"}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message, "HTTP request failed: invalid header");

    // Not UTF-8: the text forms fail, the byte form passes the bytes on.
    service.answer(200, "ok\xff");
    EXPECT_TRUE(http_get_json(service.url(), {}).error().message.starts_with("invalid UTF-8: "));
    EXPECT_TRUE(http_post_json(service.url(), {}, "{}").error().message.starts_with("invalid UTF-8: "));
    EXPECT_EQ(http_post_binary(service.url(), {}, std::string("\0\1", 2), "audio/wav"), std::string("ok\xff"));
    EXPECT_EQ(service.last().body, std::string("\0\1", 2));
    EXPECT_EQ(service.last().header("Content-Type"), "audio/wav");

    const std::string dead = dead_url();
    auto down = http_post_json(dead + "/v1", {}, "{}");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().message.starts_with("HTTP request failed: connect: ")) << down.error().message;
    EXPECT_EQ(http_post_binary(dead, {}, "x", "a/b").error().message, "HTTP request failed");
    put(home_dir() / "a.wav", "RIFF");
    EXPECT_EQ(http_post_multipart(dead, {}, home_dir() / "a.wav", {}), std::string());
}

TEST(ProviderHttp, RedirectsAreNotFollowedAndBodiesAndTimeAreBounded) {
    FakeService service;
    http_server::Response moved;
    moved.status = 302;
    moved.body = "moved";
    moved.headers = {{"Location", service.url() + "/elsewhere"}};
    service.answer_raw(moved);
    auto answer = request("GET", service.url() + "/start", {}, {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(service.count(), 1u);

    service.answer(200, std::string(5000, 'x'));
    HttpLimits small;
    small.max_body = 1000;
    auto big = request("GET", service.url(), {}, {}, small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "answer exceeds the 1000-byte limit");

    // A service that accepts and never answers holds the caller only as long as the limit.
    auto stall = http_server::Server::start({}, [](const http_server::Request&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return http_server::Response::json(200, "{}");
    });
    HttpLimits quick;
    quick.total = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    auto late = request("GET", "http://127.0.0.1:" + std::to_string((*stall)->port()), {}, {}, quick);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "receive: timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    (*stall)->stop();

    EXPECT_EQ(http_get_json("ftp://x/", {}).error().message, "HTTP request failed: unsupported URL scheme");
}

// A one-connection TLS service with a certificate for "localhost" from a test CA.
class TlsService {
public:
    TlsService() {
        const fs::path dir = home_dir() / "tls";
        fs::create_directories(dir);
        m_ca = dir / "ca.pem";
        const std::string key = (dir / "key.pem").string();
        const std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost -keyout " +
            key + " -out " + m_ca.string() + " >/dev/null 2>&1";
        m_ready = std::system(cmd.c_str()) == 0;
        if (!m_ready) return;
        m_ctx.use_certificate_chain_file(m_ca.string());
        m_ctx.use_private_key_file(key, boost::asio::ssl::context::pem);
        m_acceptor.open(boost::asio::ip::tcp::v4());
        m_acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        m_acceptor.listen();
        m_thread = std::thread([this] { serve(); });
    }
    ~TlsService() {
        // Closing alone does not wake a thread blocked in accept; shutting the socket down does.
        if (m_acceptor.is_open()) ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        boost::system::error_code ec;
        m_acceptor.close(ec);
        if (m_thread.joinable()) m_thread.join();
    }
    bool ready() const { return m_ready; }
    const fs::path& ca() const { return m_ca; }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(m_io);
            m_acceptor.accept(socket, ec);
            if (ec) return;
            boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), m_ctx);
            stream.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(stream, buffer, req, ec);
            if (ec) continue;
            http::response<http::string_body> res{http::status::ok, 11};
            res.body() = "secure:" + std::string(req.target());
            res.prepare_payload();
            http::write(stream, res, ec);
            stream.shutdown(ec);
        }
    }
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_ctx{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor m_acceptor{m_io};
    std::thread m_thread;
    fs::path m_ca;
    bool m_ready = false;
};

TEST(ProviderHttp, TlsPeersAreVerified) {
    TlsService tls;
    if (!tls.ready()) GTEST_SKIP() << "openssl could not make a test certificate";
    const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/v1/models";
    // Unknown CA: refused at the handshake.
    auto untrusted = http_get_json(url, {});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message.starts_with("HTTP request failed: TLS handshake: "))
        << untrusted.error().message;
    detail::set_extra_ca_file(tls.ca());
    EXPECT_EQ(http_get_json(url, {}), std::string("secure:/v1/models"));
    // The right CA but the wrong name.
    auto wrong_name = http_get_json("https://127.0.0.1:" + std::to_string(tls.port()) + "/", {});
    ASSERT_FALSE(wrong_name);
    EXPECT_TRUE(wrong_name.error().message.starts_with("HTTP request failed: TLS handshake: "));
}

CompletionRequest conversation() {
    CompletionRequest r;
    r.messages = {
        {ChatRole::System, "first system", std::nullopt, std::nullopt},
        {ChatRole::User, "hi", std::nullopt, std::nullopt},
        {ChatRole::System, "second system", std::nullopt, std::nullopt},
        {ChatRole::Assistant, "", std::vector<ToolCall>{{"c1", "read", R"({"p":1})"}, {"c2", "ls", "not json"}},
         std::nullopt},
        {ChatRole::Tool, "result one", std::nullopt, std::string("c1")},
        {ChatRole::Tool, "orphan", std::nullopt, std::nullopt},
        {ChatRole::User, "more", std::nullopt, std::nullopt},
    };
    r.tools = {{"read", "Reads", R"({"type":"object"})"}, {"ls", "Lists", "{broken"}};
    return r;
}

TEST(Completions, AnthropicRequestAndAnswer) {
    FakeService service;
    service.answer(
        200,
        R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"read","input":{"z":1,"a":2}},{"type":"thinking"},{"type":"text","text":"b"}],"stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":-3}})");
    ProviderConfig config;
    config.api_key = "sk-ant";
    auto done = anthropic::complete(config, conversation());
    ASSERT_TRUE(done) << done.error().message;
    const auto seen = service.last();
    EXPECT_EQ(seen.target, "/v1/messages");
    EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(
        seen.body,
        R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"},)"
        R"({"content":[{"id":"c1","input":{"p":1},"name":"read","type":"tool_use"},{"id":"c2","input":{},"name":"ls","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":"result one","tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
        R"({"content":"more","role":"user"}],"model":"claude-sonnet-4-5-20250514","system":"second system",)"
        R"("tools":[{"description":"Reads","input_schema":{"type":"object"},"name":"read"},{"description":"Lists","input_schema":{},"name":"ls"}]})");
    EXPECT_EQ(done->text, "ab");
    ASSERT_EQ(done->tool_calls.size(), 1u);
    EXPECT_EQ(done->tool_calls[0], (ToolCall{"t1", "read", R"({"a":2,"z":1})"}));
    EXPECT_EQ(done->stop_reason, "tool_use");
    EXPECT_EQ(done->input_tokens, 12u);
    EXPECT_EQ(done->output_tokens, 0u);

    struct Case {
        std::string answer;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
              "Anthropic error: invalid x-api-key"},
             {R"({"error":null})", "Anthropic error: unknown"},
             {R"({"content":"x"})", "missing content"},
         }) {
        service.answer(401, c.answer);
        EXPECT_EQ(anthropic::complete(config, {}).error().message, c.error);
    }
    service.answer(200, "<html>");
    EXPECT_TRUE(anthropic::complete(config, {}).error().message.starts_with("parse error: "));
    service.answer(200, R"({"content":[{"type":"tool_use","id":"x","name":"n"}]})");
    auto bare = anthropic::complete(config, {});
    EXPECT_FALSE(bare->text);
    EXPECT_EQ(bare->tool_calls[0].arguments, "null");
    EXPECT_EQ(bare->stop_reason, "end_turn");
}

TEST(Completions, OpenAiFamilyRequestsAndAnswers) {
    FakeService service;
    service.answer(
        200,
        R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"k","function":{"name":"read","arguments":"{\"p\":1}"}},{"id":"m"}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":7}})");
    ProviderConfig config;
    config.api_key = "sk-oa";
    auto done = openai::complete(config, conversation());
    ASSERT_TRUE(done) << done.error().message;
    auto seen = service.last();
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-oa");
    const json body = json::parse(seen.body);
    EXPECT_EQ(body["model"], "gpt-4o");
    EXPECT_FALSE(body.contains("max_completion_tokens"));
    EXPECT_EQ(body["messages"].size(), 7u);  // both system messages in place, the orphan tool message too
    EXPECT_EQ(body["messages"][2], (json{{"role", "system"}, {"content", "second system"}}));
    EXPECT_EQ(body["messages"][3]["tool_calls"][1],
              (json{{"id", "c2"}, {"type", "function"}, {"function", {{"name", "ls"}, {"arguments", "not json"}}}}));
    EXPECT_EQ(body["tools"][1]["function"]["parameters"], json::object());
    EXPECT_EQ(seen.body, body.dump());  // compact, keys in order
    EXPECT_FALSE(done->text);
    EXPECT_EQ(done->tool_calls, (std::vector<ToolCall>{{"k", "read", R"({"p":1})"}, {"m", "", "{}"}}));
    EXPECT_EQ(done->stop_reason, "tool_calls");
    EXPECT_EQ(done->input_tokens, 5u);
    EXPECT_EQ(done->output_tokens, 7u);

    service.answer(200, R"({"choices":[]})");
    auto empty = openai::complete(config, {});
    EXPECT_FALSE(empty->text);
    EXPECT_EQ(empty->stop_reason, "stop");
    service.answer(429, R"({"error":{"message":"slow down"}})");
    EXPECT_EQ(openai::complete(config, {}).error().message, "OpenAI error: slow down");
    service.answer(200, R"({"error":null})");

    // Azure: the model names the deployment; the API version defaults.
    ProviderConfig azure;
    azure.api_key = "az";
    azure.api_base = service.url() + "/";
    azure.model = "gpt-4o-mini";
    CompletionRequest limited;
    limited.max_tokens = 100;
    EXPECT_EQ(azure_openai::complete(azure, limited).error().message, "Azure error: unknown");
    seen = service.last();
    EXPECT_EQ(seen.target, "/openai/deployments/gpt-4o-mini/chat/completions?api-version=2024-12-01-preview");
    EXPECT_EQ(seen.header("api-key"), "az");
    EXPECT_EQ(json::parse(seen.body), (json{{"messages", json::array()}, {"max_completion_tokens", 100}}));
    // A deployment name cannot reach past its own place in the path.
    azure.deployment = "../../x?y";
    (void)azure_openai::complete(azure, {});
    EXPECT_EQ(service.last().target,
              "/openai/deployments/..%2F..%2Fx%3Fy/chat/completions?api-version=2024-12-01-preview");

    ProviderConfig compat;
    compat.api_base = service.url() + "/v1";
    compat.model = "qwen";
    service.answer(200, R"({"choices":[{"message":{"content":""}}]})");
    auto local = openai_compat::complete(compat, limited);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->text, "");
    seen = service.last();
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_FALSE(seen.header("Authorization"));
    EXPECT_EQ(json::parse(seen.body), (json{{"messages", json::array()}, {"max_tokens", 100}, {"model", "qwen"}}));

    for (const auto& [result, error] : std::vector<std::pair<Result<Completion>, std::string>>{
             {azure_openai::complete(ProviderConfig{}, {}), "Azure: missing api_base"},
             {azure_openai::complete(ProviderConfig{.api_base = "http://x"}, {}), "Azure: missing deployment"},
             {openai_compat::complete(ProviderConfig{}, {}), "OpenAI-compatible: missing api_base"},
             {openai_compat::complete(ProviderConfig{.api_base = "http://x"}, {}), "OpenAI-compatible: missing model"},
         })
        EXPECT_EQ(result.error().message, error);
}

TEST(Speech, TranscriptionRequestsAndAnswers) {
    FakeService service;
    ProviderConfig config;
    config.api_key = "k";
    const fs::path audio = home_dir() / "clip.m4a";
    put(audio, std::string("\0audio\xff", 7));

    service.answer(200, R"({"results":{"channels":[{"alternatives":[{"transcript":"hello there"}]}]}})");
    EXPECT_EQ(deepgram::transcribe(config, audio), std::string("hello there"));
    auto seen = service.last();
    EXPECT_EQ(seen.target, "/v1/listen?model=nova-3&smart_format=true&punctuate=true");
    EXPECT_EQ(seen.header("Authorization"), "Token k");
    EXPECT_EQ(seen.header("Content-Type"), "audio/mp4");
    EXPECT_EQ(seen.body, std::string("\0audio\xff", 7));
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"a.MP3", "audio/wav"}, {"noext", "audio/wav"}, {"a.flac", "audio/flac"}, {"x.ogg", "audio/ogg"}})
        EXPECT_EQ(deepgram::content_type_for(name), type) << name;
    const std::string long_answer = R"({"metadata":")" + std::string(300, 'e') + "\xC3\xA9\"}";
    service.answer(200, long_answer);
    EXPECT_EQ(deepgram::transcribe(config, audio).error().message,
              "no transcript in response: " + long_answer.substr(0, 200));
    EXPECT_EQ(deepgram::transcribe_url(config, "https://a/b.wav").error().message, "no transcript");
    EXPECT_EQ(json::parse(service.last().body), (json{{"url", "https://a/b.wav"}}));
    EXPECT_EQ(deepgram::transcribe(config, home_dir() / "missing.wav").error().message.rfind("read audio: ", 0), 0u);

    // Azure Speech: status decides.
    ProviderConfig azure = config;
    azure.api_base = "westeurope";
    for (const auto& [answer, expect] : std::vector<std::pair<std::string, std::string>>{
             {R"({"RecognitionStatus":"Success","DisplayText":"Hi."})", "ok:Hi."},
             {R"({"RecognitionStatus":"NoMatch"})", "Recognition failed: NoMatch"},
             {R"({"RecognitionStatus":"Success"})", "no DisplayText"},
             {R"({"error":"x"})", R"(unexpected response: {"error":"x"})"},
         }) {
        service.answer(200, answer);
        auto got = azure_speech::transcribe(azure, audio);
        EXPECT_EQ(got ? "ok:" + *got : got.error().message, expect);
    }
    seen = service.last();
    EXPECT_EQ(seen.target, "/speech/recognition/conversation/cognitiveservices/v1?language=en-US");
    EXPECT_EQ(seen.header("Ocp-Apim-Subscription-Key"), "k");
    EXPECT_EQ(seen.header("Content-Type"), "audio/wav; codecs=audio/pcm; samplerate=16000");
    EXPECT_EQ(azure_speech::transcribe(config, audio).error().message, "Azure Speech: missing region (api_base)");
    azure.api_base = "evil.example/x";
    EXPECT_EQ(azure_speech::transcribe(azure, audio).error().message, "Azure Speech: invalid region (api_base)");

    // The multipart services.
    service.answer(200, R"({"text":"scribed"})");
    EXPECT_EQ(elevenlabs::transcribe(config, audio), std::string("scribed"));
    seen = service.last();
    EXPECT_EQ(seen.target, "/v1/speech-to-text");
    EXPECT_EQ(seen.header("xi-api-key"), "k");
    const std::string boundary =
        seen.header("Content-Type")->substr(std::string("multipart/form-data; boundary=").size());
    const std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=";
    EXPECT_EQ(seen.body, part + "\"file\"; filename=\"clip.m4a\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             std::string("\0audio\xff", 7) + "\r\n" + part + "\"model_id\"\r\n\r\nscribe_v2\r\n" +
                             part + "\"language_code\"\r\n\r\nen\r\n" + part +
                             "\"timestamps_granularity\"\r\n\r\nword\r\n--" + boundary + "--\r\n");
    service.answer(400, R"({"detail":{"status":"invalid_api_key"}})");
    EXPECT_EQ(elevenlabs::transcribe(config, audio).error().message, R"(Scribe error: {"status":"invalid_api_key"})");
    service.answer(400, R"({"detail":"bad"})");
    EXPECT_EQ(elevenlabs::transcribe(config, audio).error().message, R"(Scribe error: "bad")");

    service.answer(401, R"({"error":{"message":"Incorrect API key"}})");
    EXPECT_EQ(openai::transcribe(config, audio).error().message,
              R"(no text in response: {"error":{"message":"Incorrect API key"}})");
    EXPECT_EQ(service.last().target, "/v1/audio/transcriptions");
    EXPECT_NE(service.last().body.find("name=\"model\"\r\n\r\nwhisper-1"), std::string::npos);

    // With the service gone the multipart calls read an empty answer.
    detail::set_endpoints(Endpoints{dead_url(), dead_url(), dead_url(), dead_url(), dead_url(), dead_url()});
    EXPECT_TRUE(elevenlabs::transcribe(config, audio).error().message.starts_with("parse: "));
    EXPECT_TRUE(openai::transcribe(config, audio).error().message.starts_with("parse: "));
}

TEST(Speech, SynthesisRequestsAndVoices) {
    FakeService service;
    const std::string mp3("ID3\0\xff\xfb", 6);
    service.answer(200, mp3, "audio/mpeg");
    ProviderConfig config;
    config.api_key = "k";

    ProviderConfig azure = config;
    azure.api_base = "eastus";
    EXPECT_EQ(azure_speech::speak(azure, "Tom & <Jerry>"), mp3);
    auto seen = service.last();
    EXPECT_EQ(seen.target, "/cognitiveservices/v1");
    EXPECT_EQ(seen.header("X-Microsoft-OutputFormat"), "audio-16khz-128kbitrate-mono-mp3");
    EXPECT_EQ(seen.header("Content-Type"), "application/ssml+xml");
    EXPECT_EQ(seen.body,
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
              "<voice name='en-US-JennyNeural'>Tom &amp; &lt;Jerry&gt;</voice></speak>");

    EXPECT_EQ(deepgram::speak(config, "hi"), mp3);
    EXPECT_EQ(service.last().target, "/v1/speak?model=aura-2-thalia-en&encoding=mp3");
    ProviderConfig voiced = config;
    voiced.voice = "aura-2-orion-en";
    (void)deepgram::speak(voiced, "hi");
    EXPECT_EQ(service.last().target, "/v1/speak?model=aura-2-orion-en&encoding=mp3");
    EXPECT_EQ(service.last().body, R"({"text":"hi"})");

    (void)elevenlabs::speak(config, "hi");
    seen = service.last();
    EXPECT_EQ(seen.target, "/v1/text-to-speech/88t25Vlo6OpxZm9anJJY");
    EXPECT_EQ(
        json::parse(seen.body),
        json::parse(
            R"({"text":"hi","model_id":"eleven_multilingual_v2","voice_settings":{"stability":0.5,"similarity_boost":0.75}})"));

    (void)openai::speak(config, "hi");
    EXPECT_EQ(json::parse(service.last().body),
              (json{{"model", "tts-1"}, {"input", "hi"}, {"voice", "alloy"}, {"response_format", "mp3"}}));
    ProviderConfig instructed = config;
    instructed.instructions = "cheerful";
    (void)openai::speak(instructed, "hi");
    EXPECT_EQ(json::parse(service.last().body)["instructions"], "cheerful");

    ProviderConfig az = instructed;
    az.api_base = service.url();
    az.deployment = "tts";
    EXPECT_EQ(azure_openai::speak(az, "hi"), mp3);
    seen = service.last();
    EXPECT_EQ(seen.target, "/openai/deployments/tts/audio/speech?api-version=2025-03-01-preview");
    EXPECT_EQ(json::parse(seen.body), (json{{"input", "hi"}, {"voice", "alloy"}, {"response_format", "mp3"}}));

    service.answer(200, R"({"voices":[{"voice_id":"a","name":"Ann"},{"voice_id":"b"},{"voice_id":"c","name":"Cy"}]})");
    auto voices = elevenlabs::list_voices("xk");
    ASSERT_TRUE(voices);
    EXPECT_EQ(*voices, (std::vector<std::pair<std::string, std::string>>{{"a", "Ann"}, {"c", "Cy"}}));
    EXPECT_EQ(service.last().header("xi-api-key"), "xk");
    service.answer(200, R"({"detail":"x"})");
    EXPECT_EQ(elevenlabs::list_voices("xk").error().message, "no voices");
}

}  // namespace
}  // namespace brek::providers
