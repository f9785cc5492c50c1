#pragma once
// The small IMAP client of the mail pull inbox: one TLS connection per
// operation (implicit TLS, LOGIN, tagged commands one at a time, literals read
// as raw bytes), and where the account's app password comes from.
//
// Error texts name only the first word of a failed command, so the password
// sent by LOGIN never reaches an error, a stored status or a log line.

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pull_inbox {

struct Inbox;

// The saved secret names an inbox may read, and the one older item.
inline constexpr std::string_view kLegacyKeychainService = "nifnq-iylwjy-mhm-evvebich";
inline constexpr std::string_view kSecretReason = "Gmail inbox login";

struct Literal {
    std::string key;
    std::string data;
    bool operator==(const Literal&) const = default;
};

// One logical server response: its lines joined, each literal replaced by
// "{lit<i>}" and kept in `literals`.
struct Resp {
    std::string text;
    std::vector<Literal> literals;
};

// Bounds on what one response may make us hold. A server (or whatever sits
// between us and it) can announce any literal size or never end a line; both
// are refused with an I/O error before anything of that size is allocated.
struct ReadLimits {
    size_t max_line = size_t{1} << 20;
    size_t max_literal = size_t{1} << 20;
    size_t max_response = size_t{64} << 20;
};

// What a connection reads from and writes to: TLS in use, a plain socket in tests.
class Stream {
public:
    virtual ~Stream() = default;
    // Up to n bytes; 0 when the peer closed the connection.
    virtual Result<size_t> read_some(char* buffer, size_t n) = 0;
    virtual Result<void> write_all(std::string_view bytes) = 0;
};

// A plain stream over a connected socket (owned). For tests of the protocol.
std::unique_ptr<Stream> socket_stream(int fd);

// The buffered reader over a stream: 8192 bytes at a time.
class Reader {
public:
    explicit Reader(Stream& stream) : m_stream(&stream) {}
    // Bytes up to and including the next line feed.
    Result<std::string> read_line(size_t max_line);
    // Exactly n bytes.
    Result<std::string> read_exact(size_t n);

private:
    Result<bool> fill();
    Stream* m_stream;
    std::string m_buffer;
    size_t m_pos = 0;
};

enum class ImapErrorKind { Closed, Io, TooLarge };

Result<Resp> read_resp(Reader& reader, const ReadLimits& limits = {});

// The IMAP quoted-string form: backslash and double quote escaped.
std::string quote(std::string_view text);

class Imap {
public:
    // Reads the greeting, which must begin "* OK".
    static Result<Imap> create(std::unique_ptr<Stream> stream, ReadLimits limits = {});
    Imap(Imap&&) noexcept;
    Imap& operator=(Imap&&) noexcept;
    ~Imap();

    // Sends one tagged command; the untagged responses before its completion.
    Result<std::vector<Resp>> cmd(std::string_view command);
    uint32_t tag() const { return m_tag; }
    void set_limits(ReadLimits limits) { m_limits = limits; }

private:
    explicit Imap(std::unique_ptr<Stream> stream, ReadLimits limits);
    std::unique_ptr<Stream> m_stream;
    std::unique_ptr<Reader> m_reader;
    ReadLimits m_limits;
    uint32_t m_tag = 0;
    // After a read or write failed the stream is at an unknown place in the
    // conversation; nothing more is sent on it.
    bool m_broken = false;
};

// ---- Where the server is. The host is a setting; tests point it (and the
// port) at loopback and trust a test CA instead of the system store.
struct ServerSettings {
    std::string host = "imap.gmail.com";
    uint16_t port = 993;
    std::optional<std::filesystem::path> test_ca_file;
};
void set_server(ServerSettings settings);
ServerSettings server();

// ---- The app password's places.
struct Secrets {
    // The names of the user's saved secrets (empty when the application does not answer).
    std::function<std::vector<std::string>()> names;
    // A saved secret's value, asked for with a reason; nothing when refused or missing.
    std::function<std::optional<std::string>(const std::string& name, const std::string& reason)> value;
    // The older login item by service and account: Secret Service on Linux.
    // Ok(password), or the error text to report.
    std::function<Result<std::string>(const std::string& service, const std::string& account)> legacy_password;
    // The account attribute of the older item with that service.
    std::function<std::optional<std::string>(const std::string& service)> legacy_account;
};
// Until the secret store lands: no saved names, no values, and the older item
// looked up with `secret-tool` under a time limit.
Secrets default_secrets();
void set_secrets(Secrets secrets);
Secrets secrets();

struct PasswordPlan {
    enum class Source { SavedSecret, LegacyItem };
    Source source = Source::SavedSecret;
    std::string secret_name;  // for SavedSecret
    bool operator==(const PasswordPlan&) const = default;
};
Result<PasswordPlan> password_plan(std::string_view keychain_service, std::string_view account,
                                   const std::vector<std::string>& saved_names);

// The account of the older item with this service, or nothing.
std::optional<std::string> keychain_account(const std::string& service);
// The account in `secret-tool search` output (first "attribute.account" line).
std::optional<std::string> account_from_listing(std::string_view listing);

// Looks up the password, connects, reads the greeting and logs in.
Result<Imap> connect(const Inbox& inbox, ReadLimits limits = {});

}  // namespace brek::pull_inbox
