#include "pull_inbox/imap.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "process.h"
#include "pull_inbox/store.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

namespace brek::pull_inbox {

namespace {

constexpr size_t kReadBuffer = 8192;
constexpr int kConnectSeconds = 20;
constexpr int kReadSeconds = 60;
constexpr int kWriteSeconds = 30;
// The Secret Service look-up of the older item must not hang a poll when no
// session bus answers.
constexpr auto kLegacyLookupLimit = std::chrono::seconds(10);

std::mutex s_mutex;
ServerSettings s_server;
std::optional<Secrets> s_secrets;

Error imap_error(ImapErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

class SocketStream final : public Stream {
public:
    explicit SocketStream(int fd) : m_fd(fd) {}
    Result<size_t> read_some(char* buffer, size_t n) override {
        while (true) {
            const ssize_t got = ::recv(m_fd.get(), buffer, n, 0);
            if (got >= 0) return size_t(got);
            if (errno == EINTR) continue;
            return std::unexpected(imap_error(ImapErrorKind::Io, system_text(errno)));
        }
    }
    Result<void> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t put = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (put < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(imap_error(ImapErrorKind::Io, system_text(errno)));
            }
            bytes.remove_prefix(size_t(put));
        }
        return {};
    }

private:
    UniqueFd m_fd;
};

// The oldest queued OpenSSL error as text, the queue cleared.
std::string openssl_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

class TlsStream final : public Stream {
public:
    TlsStream(UniqueFd fd, SSL_CTX* ctx, SSL* ssl) : m_fd(std::move(fd)), m_ctx(ctx), m_ssl(ssl) {}
    ~TlsStream() override {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        if (m_ctx) SSL_CTX_free(m_ctx);
    }
    Result<size_t> read_some(char* buffer, size_t n) override {
        ERR_clear_error();
        errno = 0;
        const int got = SSL_read(m_ssl, buffer, int(std::min<size_t>(n, INT32_MAX)));
        if (got > 0) return size_t(got);
        const int err = SSL_get_error(m_ssl, got);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err == SSL_ERROR_SYSCALL) {
            if (errno == 0) return size_t{0};
            return std::unexpected(imap_error(ImapErrorKind::Io, system_text(errno)));
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return std::unexpected(imap_error(ImapErrorKind::Io, system_text(EAGAIN)));
        return std::unexpected(imap_error(ImapErrorKind::Io, "tls: " + openssl_text()));
    }
    Result<void> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            errno = 0;
            const int put = SSL_write(m_ssl, bytes.data(), int(std::min<size_t>(bytes.size(), INT32_MAX)));
            if (put > 0) {
                bytes.remove_prefix(size_t(put));
                continue;
            }
            const int err = SSL_get_error(m_ssl, put);
            if (err == SSL_ERROR_SYSCALL && errno != 0)
                return std::unexpected(imap_error(ImapErrorKind::Io, system_text(errno)));
            return std::unexpected(imap_error(ImapErrorKind::Io, "tls: " + openssl_text()));
        }
        return {};
    }

private:
    UniqueFd m_fd;
    SSL_CTX* m_ctx;
    SSL* m_ssl;
};

// The count of a literal announcement "{n}" or "{n+}" at the end of a line.
std::optional<std::pair<size_t, uint64_t>> literal_at_end(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    const size_t open = line.rfind('{', line.size() - 1);
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view inside = line.substr(open + 1, line.size() - open - 2);
    while (!inside.empty() && inside.back() == '+') inside.remove_suffix(1);
    if (inside.empty()) return std::nullopt;
    if (inside.front() == '+') inside.remove_prefix(1);
    if (inside.empty()) return std::nullopt;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), n);
    if (ec != std::errc() || p != inside.data() + inside.size()) return std::nullopt;
    return std::pair{open, n};
}

Result<UniqueFd> tcp_connect(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return fail("dns: " + std::string(rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    if (!found) return fail("dns: no address for " + host);
    const addrinfo& a = *found;  // only the first address is tried
    UniqueFd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    if (!fd.open()) return fail("connect: " + system_text(errno));
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail("connect: " + system_text(errno));
        pollfd p{fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, kConnectSeconds * 1000);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return fail("connect: " + system_text(ETIMEDOUT));
        if (ready < 0) return fail("connect: " + system_text(errno));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail("connect: " + system_text(err));
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    timeval rt{kReadSeconds, 0}, wt{kWriteSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
    return fd;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<std::unique_ptr<Stream>> tls_connect(UniqueFd fd, const ServerSettings& settings) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail(openssl_text());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_owner(ctx, &SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A server that drops the TCP connection without close_notify has still
    // ended the conversation; reads see an ordinary end of stream.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const bool trust_loaded = settings.test_ca_file
                                  ? SSL_CTX_load_verify_locations(ctx, settings.test_ca_file->c_str(), nullptr) == 1
                                  : SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (!trust_loaded) return fail(openssl_text());
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return fail(openssl_text());
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_owner(ssl, &SSL_free);
    // The certificate must name the host we asked for: its DNS name, or its
    // address when the setting is an address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_literal(settings.host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) != 1) return fail(openssl_text());
    } else {
        if (SSL_set1_host(ssl, settings.host.c_str()) != 1) return fail(openssl_text());
        SSL_set_tlsext_host_name(ssl, settings.host.c_str());
    }
    if (SSL_set_fd(ssl, fd.get()) != 1) return fail(openssl_text());
    ERR_clear_error();
    errno = 0;
    if (const int rc = SSL_connect(ssl); rc != 1) {
        const long verify = SSL_get_verify_result(ssl);
        std::string why;
        if (verify != X509_V_OK) {
            why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
        } else if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && errno != 0) {
            why = system_text(errno);
        } else if (ERR_peek_error() == 0) {
            why = "connection closed during the handshake";
        } else {
            why = openssl_text();
        }
        ERR_clear_error();
        return fail("tls: " + why);
    }
    return std::unique_ptr<Stream>(new TlsStream(std::move(fd), ctx_owner.release(), ssl_owner.release()));
}

std::string cleaned_password(std::string_view raw) {
    std::string out;
    for (char c : text::trim(raw))
        if (c != ' ') out.push_back(c);
    return out;
}

bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

Result<std::string> secret_tool_lookup(const std::string& service, const std::string& account) {
    process::Command command("secret-tool");
    command.add_args({"lookup", "service", service, "account", account});
    auto ran = process::run(command, "", process::Deadline::after(kLegacyLookupLimit), 64 * 1024);
    if (!ran) return fail("security: " + ran.error().text());
    if (!ran->success()) return fail(fmt::format("no Keychain item for service '{}', account '{}'", service, account));
    return cleaned_password(text::utf8_lossy(ran->stdout_bytes));
}

std::optional<std::string> secret_tool_account(const std::string& service) {
    process::Command command("secret-tool");
    command.add_args({"search", "--all", "service", service});
    auto ran = process::run(command, "", process::Deadline::after(kLegacyLookupLimit), 64 * 1024);
    if (!ran) return std::nullopt;
    // secret-tool prints attributes on standard error on some versions.
    return account_from_listing(ran->stdout_bytes + "\n" + ran->stderr_bytes);
}

}  // namespace

std::unique_ptr<Stream> socket_stream(int fd) { return std::make_unique<SocketStream>(fd); }

Result<bool> Reader::fill() {
    if (m_pos > 0 && m_pos == m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    }
    char chunk[kReadBuffer];
    const size_t got = BREK_TRY(m_stream->read_some(chunk, sizeof chunk));
    if (got == 0) return false;
    m_buffer.append(chunk, got);
    return true;
}

Result<std::string> Reader::read_line(size_t max_line) {
    size_t scanned = m_pos;
    while (true) {
        const size_t lf = m_buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            std::string line = m_buffer.substr(m_pos, lf + 1 - m_pos);
            m_pos = lf + 1;
            return line;
        }
        if (m_buffer.size() - m_pos > max_line)
            return std::unexpected(
                imap_error(ImapErrorKind::TooLarge, fmt::format("IMAP line longer than {} bytes", max_line)));
        scanned = m_buffer.size();
        if (m_pos > 0) {
            m_buffer.erase(0, m_pos);
            scanned -= m_pos;
            m_pos = 0;
        }
        if (!BREK_TRY(fill())) {
            if (m_buffer.size() > m_pos)
                return std::unexpected(imap_error(ImapErrorKind::Closed, "IMAP connection closed"));
            return std::string();
        }
    }
}

Result<std::string> Reader::read_exact(size_t n) {
    std::string out;
    out.reserve(n);
    const size_t have = std::min(n, m_buffer.size() - m_pos);
    out.append(m_buffer, m_pos, have);
    m_pos += have;
    while (out.size() < n) {
        char chunk[kReadBuffer];
        const size_t got = BREK_TRY(m_stream->read_some(chunk, std::min(sizeof chunk, n - out.size())));
        if (got == 0)
            return std::unexpected(imap_error(ImapErrorKind::Closed, "unexpected end of file inside an IMAP literal"));
        out.append(chunk, got);
    }
    return out;
}

Result<Resp> read_resp(Reader& reader, const ReadLimits& limits) {
    Resp resp;
    size_t boundary = 0;
    size_t held = 0;
    while (true) {
        std::string raw = BREK_TRY(reader.read_line(limits.max_line));
        if (raw.empty()) return std::unexpected(imap_error(ImapErrorKind::Closed, "IMAP connection closed"));
        held += raw.size();
        std::string line = text::utf8_lossy(raw);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) return resp;
        if (auto lit = literal_at_end(line)) {
            const auto [open, n] = *lit;
            if (n > limits.max_literal || held + n > limits.max_response)
                return std::unexpected(imap_error(
                    ImapErrorKind::TooLarge,
                    fmt::format("IMAP literal of {} bytes is over this operation's limit of {} bytes", n,
                                std::min(limits.max_literal, limits.max_response - std::min(held, limits.max_response)))));
            resp.text.append(line, 0, open);
            Literal entry;
            entry.key = resp.text.substr(boundary);
            entry.data = BREK_TRY(reader.read_exact(size_t(n)));
            held += size_t(n);
            resp.text += fmt::format("{{lit{}}}", resp.literals.size());
            resp.literals.push_back(std::move(entry));
            boundary = resp.text.size();
            continue;
        }
        resp.text += line;
        return resp;
    }
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Imap::Imap(std::unique_ptr<Stream> stream, ReadLimits limits)
    : m_stream(std::move(stream)), m_reader(std::make_unique<Reader>(*m_stream)), m_limits(limits) {}
Imap::Imap(Imap&&) noexcept = default;
Imap& Imap::operator=(Imap&&) noexcept = default;
Imap::~Imap() = default;

Result<Imap> Imap::create(std::unique_ptr<Stream> stream, ReadLimits limits) {
    Imap imap(std::move(stream), limits);
    Resp greeting = BREK_TRY(read_resp(*imap.m_reader, imap.m_limits));
    if (!greeting.text.starts_with("* OK")) return fail("IMAP greeting: " + greeting.text);
    return imap;
}

Result<std::vector<Resp>> Imap::cmd(std::string_view command) {
    if (m_broken) return std::unexpected(imap_error(ImapErrorKind::Closed, "IMAP connection closed"));
    ++m_tag;
    const std::string tag = "h" + std::to_string(m_tag);
    std::string line = tag + " " + std::string(command) + "\r\n";
    auto written = m_stream->write_all(line);
    // The LOGIN line holds the password: leave no copy of it in freed memory.
    OPENSSL_cleanse(line.data(), line.size());
    if (!written) {
        m_broken = true;
        return std::unexpected(written.error());
    }
    const std::string verb(text::words(command).empty() ? std::string_view() : text::words(command).front());
    const std::string prefix = tag + " ";
    std::vector<Resp> collected;
    while (true) {
        auto got = read_resp(*m_reader, m_limits);
        if (!got) {
            m_broken = true;
            return std::unexpected(got.error());
        }
        Resp r = std::move(*got);
        if (r.text.starts_with(prefix)) {
            const std::string rest = r.text.substr(prefix.size());
            if (rest.size() >= 2 && rest.starts_with("OK")) return collected;
            return fail(fmt::format("IMAP {}: {}", verb, rest));
        }
        collected.push_back(std::move(r));
    }
}

void set_server(ServerSettings settings) {
    std::lock_guard lock(s_mutex);
    s_server = std::move(settings);
}

ServerSettings server() {
    std::lock_guard lock(s_mutex);
    return s_server;
}

Secrets default_secrets() {
    Secrets s;
    s.names = [] { return std::vector<std::string>{}; };
    s.value = [](const std::string&, const std::string&) { return std::optional<std::string>{}; };
    s.legacy_password = secret_tool_lookup;
    s.legacy_account = secret_tool_account;
    return s;
}

void set_secrets(Secrets value) {
    std::lock_guard lock(s_mutex);
    s_secrets = std::move(value);
}

Secrets secrets() {
    std::lock_guard lock(s_mutex);
    return s_secrets ? *s_secrets : default_secrets();
}

Result<PasswordPlan> password_plan(std::string_view keychain_service, std::string_view account,
                                   const std::vector<std::string>& saved_names) {
    for (const auto& name : protected_names(account))
        if (std::find(saved_names.begin(), saved_names.end(), name) != saved_names.end())
            return PasswordPlan{PasswordPlan::Source::SavedSecret, name};
    if (keychain_service == kLegacyKeychainService) return PasswordPlan{PasswordPlan::Source::LegacyItem, ""};
    return fail(fmt::format(
        "this inbox uses Keychain service '{}', which Brek no longer reads (any agent could name one). Save {}'s "
        "Gmail app password in Settings → Passwords as gmail-smtp:{}; the inbox then uses it.",
        keychain_service, account, account));
}

std::optional<std::string> account_from_listing(std::string_view listing) {
    for (auto line : text::lines(listing)) {
        if (line.find("\"acct\"") == std::string_view::npos && !text::trim(line).starts_with("attribute.account"))
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string value = text::trim(line.substr(eq + 1));
        std::string_view v(value);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty() || v == "<NULL>") return std::nullopt;
        return std::string(v);
    }
    return std::nullopt;
}

std::optional<std::string> keychain_account(const std::string& service) {
    auto s = secrets();
    return s.legacy_account ? s.legacy_account(service) : std::nullopt;
}

Result<Imap> connect(const Inbox& inbox, ReadLimits limits) {
    const Secrets s = secrets();
    const auto names = s.names ? s.names() : std::vector<std::string>{};
    const PasswordPlan plan = BREK_TRY(password_plan(inbox.keychain_service, inbox.account, names));
    std::string password;
    if (plan.source == PasswordPlan::Source::SavedSecret) {
        auto raw = s.value ? s.value(plan.secret_name, std::string(kSecretReason)) : std::nullopt;
        if (raw) {
            password = cleaned_password(*raw);
            OPENSSL_cleanse(raw->data(), raw->size());
        }
        if (password.empty()) return fail(fmt::format("could not read '{}' from Settings › Passwords", plan.secret_name));
    } else {
        if (!s.legacy_password) return fail("security: no Secret Service look-up");
        password = BREK_TRY(s.legacy_password(inbox.keychain_service, inbox.account));
    }
    // A line break would end the LOGIN line early and let the rest run as a
    // command of its own.
    if (has_line_break(inbox.account) || has_line_break(password))
        return fail(fmt::format("login refused for {}: the account or password holds a line break", inbox.account));

    const ServerSettings settings = server();
    UniqueFd fd = BREK_TRY(tcp_connect(settings.host, settings.port));
    std::unique_ptr<Stream> stream = BREK_TRY(tls_connect(std::move(fd), settings));
    Imap imap = BREK_TRY(Imap::create(std::move(stream), limits));
    std::string login = "LOGIN " + quote(inbox.account) + " " + quote(password);
    OPENSSL_cleanse(password.data(), password.size());
    auto done = imap.cmd(login);
    OPENSSL_cleanse(login.data(), login.size());
    if (!done) return fail(fmt::format("login refused for {}: {}", inbox.account, done.error().message));
    return imap;
}

}  // namespace brek::pull_inbox
