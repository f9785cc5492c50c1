#include "pages_core/http.h"

#include "base/env.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "pages_core/guards.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brek::pages_core {
namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> parse_id(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s == "-") return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view cut_query(std::string_view target) {
    const auto cut = target.find_first_of("?#");
    return cut == std::string_view::npos ? target : target.substr(0, cut);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads at most kMaxRequestBytes from the connection; past that, or past the
// deadline, the stream reads as ended.
class Reader {
public:
    Reader(int fd, std::chrono::steady_clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {}

    enum class Got { line, end, error };
    Got line(std::string& out) {
        out.clear();
        for (;;) {
            if (m_pos == m_buf.size() && !fill()) return m_failed ? Got::error : (out.empty() ? Got::end : Got::line);
            const auto nl = m_buf.find('\n', m_pos);
            if (nl == std::string::npos) {
                out.append(m_buf, m_pos);
                m_pos = m_buf.size();
                continue;
            }
            out.append(m_buf, m_pos, nl - m_pos);
            m_pos = nl + 1;
            return Got::line;
        }
    }
    bool exact(std::string& out, size_t n) {
        while (out.size() < n) {
            if (m_pos == m_buf.size() && !fill()) return false;
            const size_t take = std::min(n - out.size(), m_buf.size() - m_pos);
            out.append(m_buf, m_pos, take);
            m_pos += take;
        }
        return true;
    }

private:
    bool fill() {
        if (m_total >= kMaxRequestBytes) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return fail();
        pollfd p{m_fd, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 10000)));
        while (r < 0 && errno == EINTR);
        if (r <= 0) return fail();
        char chunk[8192];
        const size_t want = std::min(sizeof chunk, kMaxRequestBytes - m_total);
        ssize_t n;
        do n = ::recv(m_fd, chunk, want, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail();
        if (n == 0) return false;
        m_total += static_cast<size_t>(n);
        m_buf.assign(chunk, static_cast<size_t>(n));
        m_pos = 0;
        return true;
    }
    bool fail() {
        m_failed = true;
        return false;
    }

    int m_fd;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_buf;
    size_t m_pos = 0;
    size_t m_total = 0;
    bool m_failed = false;
};

std::string rtrim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

std::string strip_dots(std::string_view s) {
    while (s.ends_with('.')) s.remove_suffix(1);
    return std::string(s);
}

Result<void> send_file_range(int stream, int file, uint64_t start, uint64_t length) {
    std::string buf(std::min<uint64_t>(length, 256 * 1024), '\0');
    while (length > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
        ssize_t n;
        do n = ::pread(file, buf.data(), want, static_cast<off_t>(start));
        while (n < 0 && errno == EINTR);
        if (n < 0) return fail(system_text(errno));
        if (n == 0) return fail("file shrank while it was sent");
        if (!send_all(stream, std::string_view(buf.data(), static_cast<size_t>(n)))) return fail(system_text(errno));
        start += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return {};
}

Result<void> answer_file(int stream, const Request& request, const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.open()) return fail(system_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(system_text(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const bool head = request.method == "HEAD";
    const std::string type = content_type(path);
    if (!request.range) {
        BREK_TRY_VOID(write_head(stream, "200 OK", type, size, "Accept-Ranges: bytes\r\n"));
        if (head || size == 0) return {};
        return send_file_range(stream, file.get(), 0, size);
    }
    const auto range = parse_range(*request.range, size);
    if (!range) return write_head(stream, "416 Range Not Satisfiable", "text/plain", 0, fmt::format("Content-Range: bytes */{}\r\n", size));
    const auto [start, end] = *range;
    BREK_TRY_VOID(write_head(stream, "206 Partial Content", type, end - start + 1,
                             fmt::format("Accept-Ranges: bytes\r\nContent-Range: bytes {}-{}/{}\r\n", start, end, size)));
    if (head) return {};
    return send_file_range(stream, file.get(), start, end - start + 1);
}

Result<void> answer_tags(int stream, const Request& request, const Context& context) {
    const auto id = tags_path(request.target);
    if (!id) return plain(stream, "404 Not Found", "not found\n");
    const std::string expected = "http://" + text::ascii_lower(text::trim(request.host.value_or("")));
    if (!request.origin || text::ascii_lower(text::trim(*request.origin)) != expected)
        return plain(stream, "403 Forbidden", "tags can only be changed from this page\n");
    if (!request.content_type || !request.content_type->starts_with("text/plain"))
        return plain(stream, "415 Unsupported Media Type", "text/plain only\n");
    if (!request.content_length || *request.content_length > kMaxBody || *request.content_length != request.body.size())
        return plain(stream, "413 Payload Too Large", "at most 4 KB\n");
    if (!context.get || !context.get(*id)) return plain(stream, "404 Not Found", "no such page\n");
    if (!text::is_valid_utf8(request.body)) return plain(stream, "400 Bad Request", "not UTF-8\n");
    auto parsed = parse_tags(request.body);
    if (auto* refusal = std::get_if<std::string>(&parsed)) return plain(stream, "400 Bad Request", *refusal + "\n");
    const bool saved = context.set_tags && context.set_tags(*id, std::get<std::vector<std::string>>(parsed));
    return saved ? plain(stream, "200 OK", "saved\n") : plain(stream, "500 Internal Server Error", "not saved\n");
}

std::optional<peer_auth::SocketAddress> address_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return std::nullopt;
    return peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view header_in, uint64_t size) {
    const std::string header = text::trim(header_in);
    if (!header.starts_with("bytes=")) return std::nullopt;
    const std::string_view rest = std::string_view(header).substr(6);
    if (rest.find(',') != std::string_view::npos || size == 0) return std::nullopt;
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string left = text::trim(rest.substr(0, dash));
    const std::string right = text::trim(rest.substr(dash + 1));
    uint64_t start = 0, end = 0;
    if (left.empty()) {
        const auto n = parse_u64(right);
        if (!n || *n == 0) return std::nullopt;
        start = *n > size ? 0 : size - *n;
        end = size - 1;
    } else {
        const auto s = parse_u64(left);
        if (!s) return std::nullopt;
        start = *s;
        if (right.empty()) {
            end = size - 1;
        } else {
            const auto e = parse_u64(right);
            if (!e) return std::nullopt;
            end = std::min(*e, size - 1);
        }
    }
    if (start < size && start <= end) return std::pair{start, end};
    return std::nullopt;
}

std::string content_type(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"}, {"xhtml", "application/xhtml+xml"},
        {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
        {"md", "text/plain; charset=utf-8"}, {"markdown", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"}, {"csv", "text/plain; charset=utf-8"},
        {"tsv", "text/plain; charset=utf-8"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"heic", "image/heic"},
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"wav", "audio/wav"}, {"aif", "audio/aiff"},
        {"aiff", "audio/aiff"}, {"flac", "audio/flac"}, {"ogg", "audio/ogg"}, {"opus", "audio/ogg"},
        {"caf", "audio/x-caf"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"},
        {"webm", "video/webm"}, {"pdf", "application/pdf"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
    };
    const std::string e = ext(path);
    for (const auto& [x, type] : table)
        if (x == e) return std::string(type);
    return "application/octet-stream";
}

std::optional<int64_t> tags_path(std::string_view target) {
    std::string_view path = cut_query(target);
    if (!path.starts_with("/p/") || !path.ends_with("/tags")) return std::nullopt;
    path.remove_prefix(3);
    path.remove_suffix(5);
    const auto id = parse_id(path);
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

Route route(std::string_view target, const std::function<std::optional<Entry>(int64_t)>& get) {
    const std::string_view path = cut_query(target);
    if (path == "/" || path == "/index.html") return RouteLibrary{};
    if (!path.starts_with("/p/")) return RouteNotFound{};
    const std::string_view rest = path.substr(3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return RouteNotFound{};
    const auto id = parse_id(rest.substr(0, slash));
    if (!id) return RouteNotFound{};
    const auto rel = normalize_rel(percent_decode(rest.substr(slash + 1)));
    if (!rel || !get) return RouteNotFound{};
    const auto entry = get(*id);
    if (!entry) return RouteNotFound{};
    bool listed = *rel == entry->main_file;
    for (const auto& r : entry->refs) listed = listed || *rel == r;
    if (listed) {
        const fs::path file = entry->base_dir / *rel;
        // A listed file is served only while it stays a regular file that is
        // no secret, also where a link now in its place points.
        std::error_code ec;
        const fs::path real = fs::canonical(file, ec);
        if (!ec && regular_size(real) && !is_secret(file.string()) && !is_secret(real.string())) return RouteFile{file};
    }
    if (!entry->copied) return RouteNotFound{};
    if (auto inside = inside_folder(entry->base_dir, *rel)) return RouteFile{*inside};
    return RouteNotFound{};
}

bool host_ok(std::optional<std::string_view> host, const std::vector<std::string>& names, uint16_t port) {
    if (!host) return false;
    const std::string h = text::ascii_lower(strip_dots(text::trim(*host)));
    for (const auto& name : names) {
        const std::string n = text::ascii_lower(strip_dots(name));
        if (h == n || h == n + ":" + std::to_string(port)) return true;
    }
    return false;
}

Result<void> write_head(int stream, std::string_view status, std::string_view type, uint64_t length,
                        std::string_view extra) {
    const std::string head = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\nConnection: close\r\n{}\r\n",
        status, type, length, extra);
    if (!send_all(stream, head)) return fail(system_text(errno));
    return {};
}

Result<void> plain(int stream, std::string_view status, std::string_view body) {
    BREK_TRY_VOID(write_head(stream, status, "text/plain; charset=utf-8", body.size(), ""));
    if (!send_all(stream, body)) return fail(system_text(errno));
    return {};
}

Result<void> respond(int stream, const Request& request, const Context& context, uint16_t port) {
    if (!host_ok(request.host, context.host_names, port)) return plain(stream, "421 Misdirected Request", "wrong host\n");
    if (request.method == "GET" || request.method == "HEAD") {
        const Route r = route(request.target, context.get);
        if (std::holds_alternative<RouteLibrary>(r)) {
            const std::string page = render_library(context.all ? context.all() : std::vector<Entry>{}, false);
            BREK_TRY_VOID(write_head(stream, "200 OK", "text/html; charset=utf-8", page.size(), ""));
            if (request.method == "HEAD") return {};
            if (!send_all(stream, page)) return fail(system_text(errno));
            return {};
        }
        if (const auto* file = std::get_if<RouteFile>(&r)) return answer_file(stream, request, file->path);
        return plain(stream, "404 Not Found", "not found\n");
    }
    if (request.method == "POST") return answer_tags(stream, request, context);
    return plain(stream, "405 Method Not Allowed", "GET, or POST to /p/<id>/tags\n");
}

void serve_conn(int fd, const Context& context, uint16_t port) {
    UniqueFd stream(fd);
    const auto peer = address_of(fd, true);
    const auto local = address_of(fd, false);
    if (!peer || !local) return;
    if (!context.who || !context.who(*peer, *local)) {
        (void)plain(fd, "403 Forbidden", "this page is for the owner's tailnet only\n");
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    const timeval rcv{10, 0}, snd{60, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);

    Reader reader(fd, std::chrono::steady_clock::now() + context.request_deadline);
    std::string line;
    if (reader.line(line) != Reader::Got::line || !text::is_valid_utf8(line)) return;
    Request request;
    {
        const auto w = text::words(line);
        if (w.size() < 2) return;
        request.method = std::string(w[0]);
        request.target = std::string(w[1]);
    }
    for (;;) {
        const auto got = reader.line(line);
        if (got == Reader::Got::error) return;
        if (got == Reader::Got::end) break;
        if (!text::is_valid_utf8(line)) return;
        if (rtrim(line).empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
        std::string value = text::trim(std::string_view(line).substr(colon + 1));
        if (name == "host") request.host = value;
        else if (name == "range") request.range = value;
        else if (name == "origin") request.origin = value;
        else if (name == "content-type") request.content_type = text::ascii_lower(value);
        else if (name == "content-length") request.content_length = parse_u64(value);
    }
    if (request.method == "POST" && request.content_length && *request.content_length <= kMaxBody)
        if (!reader.exact(request.body, static_cast<size_t>(*request.content_length))) return;
    (void)respond(fd, request, context, port);
}

void serve(int listener_fd, std::shared_ptr<ServeState> state, std::shared_ptr<const Context> context, uint16_t port) {
    UniqueFd listener(listener_fd);
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    auto last_check = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check >= 250ms) {
            bool on;
            {
                std::lock_guard lock(state->mutex);
                if (now - state->checked > state->refresh) {
                    state->on = state->enabled ? state->enabled() : enabled();
                    state->checked = now;
                }
                on = state->on;
            }
            if (!on) return;
            last_check = now;
        }
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(errno == EAGAIN || errno == EWOULDBLOCK ? 50ms : 200ms);
            continue;
        }
        UniqueFd conn(fd);
        const int cf = ::fcntl(fd, F_GETFL);
        if (cf < 0 || ::fcntl(fd, F_SETFL, cf & ~O_NONBLOCK) != 0) continue;
        if (state->active.load() >= kMaxConnections) continue;  // closed unanswered
        state->active.fetch_add(1);
        const int handed = conn.release();
        auto started = thread::spawn_detached("pages-conn", [handed, state, context, port] {
            serve_conn(handed, *context, port);
            state->active.fetch_sub(1);
        });
        if (!started) {  // nobody will answer it: close it and go on
            ::close(handed);
            state->active.fetch_sub(1);
        }
    }
}

bool enabled_from(std::optional<std::string_view> file_text, std::optional<std::string_view> env_value) {
    if (env_value) {
        const std::string v = text::trim(*env_value);
        if (v == "true" || v == "1") return true;
        if (v == "false" || v == "0") return false;
    }
    if (!file_text) return false;
    const auto parsed = json::parse(*file_text);
    if (!parsed || !parsed->is_object()) return false;
    const auto* member = json::member(*parsed, "pagesServe");
    return member && member->is_boolean() && member->get<bool>();
}

bool enabled() {
    std::optional<std::string> file;
    if (auto dir = paths::app_support_dir())
        if (auto text_in = paths::read_file(*dir / "config.json", 1 << 20)) file = std::move(*text_in);
    const auto env_value = env::value("BREK_PAGES_SERVE");
    return enabled_from(file ? std::optional<std::string_view>(*file) : std::nullopt,
                        env_value ? std::optional<std::string_view>(*env_value) : std::nullopt);
}

std::optional<peer_auth::SocketAddress> bind_addr(const std::vector<std::string>& addresses, uint16_t port) {
    for (const auto& a : addresses) {
        const std::string_view ip = std::string_view(a).substr(0, a.find('/'));
        const auto parsed = peer_auth::IpAddress::parse(ip);
        if (!parsed || parsed->v6) continue;
        if (parsed->bytes[0] == 100 && parsed->bytes[1] >= 64 && parsed->bytes[1] <= 127) return peer_auth::SocketAddress{*parsed, port};
    }
    return std::nullopt;
}

}  // namespace brek::pages_core
