#include "providers/http.h"

#include "base/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

namespace brek::providers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::mutex g_settings_mutex;
std::optional<Endpoints> g_endpoints;
std::optional<std::filesystem::path> g_extra_ca;

struct Url {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

Result<Url> parse_url(std::string_view url) {
    Url out;
    if (url.starts_with("https://")) {
        out.tls = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return fail("unsupported URL scheme");
    }
    const size_t slash = url.find_first_of("/?");
    std::string_view authority = url.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (!out.target.starts_with("/")) out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return fail("credentials in URL are not accepted");
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid URL host");
        out.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (authority.starts_with(":")) out.port = std::string(authority.substr(1));
    } else {
        const size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
    }
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    if (out.host.empty()) return fail("invalid URL host");
    for (char c : out.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("invalid URL path");
    return out;
}

// A header that could end the line it stands on would let its value write more headers.
bool header_safe(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

struct Exchange {
    http::request<http::string_body> req;
    http::response_parser<http::string_body> parser;
    beast::error_code ec;
    std::string stage;
    uint64_t max_body = 0;
};

template <typename Stream>
asio::awaitable<void> talk(Stream& stream, beast::tcp_stream& lowest, Exchange& x, Clock::time_point deadline) {
    lowest.expires_at(deadline);
    co_await http::async_write(stream, x.req, asio::redirect_error(asio::use_awaitable, x.ec));
    if (x.ec) {
        x.stage = "send";
        co_return;
    }
    beast::flat_buffer buffer;
    lowest.expires_at(deadline);
    co_await http::async_read_header(stream, buffer, x.parser, asio::redirect_error(asio::use_awaitable, x.ec));
    if (x.ec) {
        x.stage = "receive";
        co_return;
    }
    // The cap is kept here, piece by piece, whether the length is declared,
    // chunked or runs to the end of the connection.
    if (x.parser.content_length().value_or(0) > x.max_body) {
        x.ec = http::error::body_limit;
        co_return;
    }
    while (!x.parser.is_done()) {
        co_await http::async_read_some(stream, buffer, x.parser, asio::redirect_error(asio::use_awaitable, x.ec));
        if (x.ec) {
            x.stage = "receive";
            co_return;
        }
        if (x.parser.get().body().size() > x.max_body) {
            x.ec = http::error::body_limit;
            co_return;
        }
    }
}

asio::awaitable<void> run(const Url& url, Exchange& x, ssl::context* tls, const HttpLimits& limits) {
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + limits.total;
    tcp::resolver resolver(executor);
    auto found = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, x.ec));
    if (x.ec) {
        x.stage = "resolve";
        co_return;
    }
    const auto connect_by = std::min(deadline, Clock::now() + limits.connect);
    if (!tls) {
        beast::tcp_stream stream(executor);
        stream.expires_at(connect_by);
        co_await stream.async_connect(found, asio::redirect_error(asio::use_awaitable, x.ec));
        if (x.ec) {
            x.stage = "connect";
            co_return;
        }
        co_await talk(stream, stream, x, deadline);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_at(connect_by);
    co_await lowest.async_connect(found, asio::redirect_error(asio::use_awaitable, x.ec));
    if (x.ec) {
        x.stage = "connect";
        co_return;
    }
    SSL* handle = stream.native_handle();
    // The name the certificate must carry: an address is checked as an address.
    beast::error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    if (addr_ec) {
        SSL_set_tlsext_host_name(handle, url.host.c_str());
        SSL_set1_host(handle, url.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
    }
    lowest.expires_at(connect_by);
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, x.ec));
    if (x.ec) {
        x.stage = "TLS handshake";
        co_return;
    }
    co_await talk(stream, lowest, x, deadline);
    if (!x.ec) {
        lowest.expires_after(std::chrono::seconds(2));
        beast::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

std::string describe(const Exchange& x) {
    if (x.ec == beast::error::timeout) return x.stage + ": timed out";
    if (x.ec == http::error::body_limit) return "answer exceeds the " + std::to_string(x.max_body) + "-byte limit";
    return x.stage + ": " + x.ec.message();
}

Result<std::string> as_text(Result<HttpResponse> response) {
    if (!response) return fail("HTTP request failed: " + response.error().message);
    if (!text::is_valid_utf8(response->body)) return fail("invalid UTF-8: " + utf8_fault(response->body));
    return std::move(response->body);
}

}  // namespace

std::string utf8_fault(std::string_view bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        char32_t ch;
        const size_t n =
            text::decode_utf8(reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at, ch);
        if (n == 0) break;
        at += n;
    }
    return "invalid utf-8 sequence at byte " + std::to_string(at);
}

Endpoints endpoints() {
    std::lock_guard lock(g_settings_mutex);
    return g_endpoints.value_or(Endpoints{});
}

namespace detail {
void set_endpoints(std::optional<Endpoints> value) {
    std::lock_guard lock(g_settings_mutex);
    g_endpoints = std::move(value);
}
void set_extra_ca_file(std::optional<std::filesystem::path> file) {
    std::lock_guard lock(g_settings_mutex);
    g_extra_ca = std::move(file);
}
}  // namespace detail

Result<HttpResponse> request(std::string_view method, std::string_view url_text, const Headers& headers,
                             std::string_view body, const HttpLimits& limits) {
    const Url url = BREK_TRY(parse_url(url_text));
    Exchange x;
    x.req.method(method == "GET" ? http::verb::get : http::verb::post);
    x.req.target(url.target);
    x.req.version(11);
    const bool default_port = url.port == (url.tls ? "443" : "80");
    // An IPv6 address goes back into brackets, or its colons would read as the port's.
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    x.req.set(http::field::host, default_port ? host : host + ":" + url.port);
    x.req.set(http::field::user_agent, "brek-core");
    for (const auto& [name, value] : headers) {
        if (name.empty() || !header_safe(name) || !header_safe(value)) return fail("invalid header");
        x.req.insert(name, value);
    }
    if (x.req.method() == http::verb::post) {
        x.req.body() = std::string(body);
        x.req.prepare_payload();
    }
    x.max_body = limits.max_body;
    x.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    x.parser.header_limit(64 * 1024);

    std::optional<ssl::context> tls;
    if (url.tls) {
        tls.emplace(ssl::context::tls_client);
        beast::error_code ec;
        tls->set_default_verify_paths(ec);
        std::optional<std::filesystem::path> extra;
        {
            std::lock_guard lock(g_settings_mutex);
            extra = g_extra_ca;
        }
        if (extra) tls->load_verify_file(extra->string(), ec);
        if (ec) return fail("TLS setup: " + ec.message());
        tls->set_verify_mode(ssl::verify_peer, ec);
    }

    asio::io_context io;
    std::exception_ptr crashed;
    asio::co_spawn(io, run(url, x, tls ? &*tls : nullptr, limits), [&](std::exception_ptr e) { crashed = e; });
    try {
        io.run();
        if (crashed) std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (x.ec) return fail(describe(x));
    HttpResponse out;
    out.status = static_cast<int>(x.parser.get().result_int());
    out.body = std::move(x.parser.get().body());
    return out;
}

Result<std::string> http_get_json(std::string_view url, const Headers& headers) {
    return as_text(request("GET", url, headers, {}));
}

Result<std::string> http_post_json(std::string_view url, const Headers& headers, std::string_view body) {
    Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    return as_text(request("POST", url, all, body));
}

Result<std::string> http_post_binary(std::string_view url, const Headers& headers, std::string_view body,
                                     std::string_view content_type) {
    Headers all;
    all.emplace_back("Content-Type", std::string(content_type));
    all.insert(all.end(), headers.begin(), headers.end());
    auto response = request("POST", url, all, body);
    if (!response) return fail("HTTP request failed");
    return std::move(response->body);
}

Result<std::string> http_post_json_raw(std::string_view url, const Headers& headers, std::string_view body) {
    return http_post_binary(url, headers, body, "application/json");
}

Result<std::string> http_post_multipart(std::string_view url, const Headers& headers, const std::filesystem::path& file,
                                        const FormFields& fields) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::string();
    std::stringstream content;
    content << in.rdbuf();
    const std::string data = content.str();

    std::string boundary = "----brek";
    std::random_device random;
    for (int i = 0; i < 4; ++i) boundary += std::to_string(random());
    // Quotes and line ends in a name would break out of the part's header.
    auto quoted = [](std::string s) {
        for (char& c : s)
            if (c == '"' || c == '\r' || c == '\n') c = '_';
        return s;
    };
    std::string body;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            quoted(file.filename().string()) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += data;
    body += "\r\n";
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(name) + "\"\r\n\r\n" + value +
                "\r\n";
    body += "--" + boundary + "--\r\n";

    Headers all = headers;
    all.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto response = request("POST", url, all, body);
    if (!response) return std::string();
    if (!text::is_valid_utf8(response->body)) return fail("invalid UTF-8: " + utf8_fault(response->body));
    return std::move(response->body);
}

}  // namespace brek::providers
