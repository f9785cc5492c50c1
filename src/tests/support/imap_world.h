#pragma once
// A real IMAP server for tests: Debian's dovecot with a throwaway
// configuration (its own folders, TLS certificate from a test CA, loopback
// ports, any user name with the password "right-pw"), started once per test
// process and stopped when it ends. Mail is put in with APPEND, so UIDs come
// in the order the test adds mails.
//
// Dovecot lacks the hosted mail service's extensions, so MailProxy sits in
// front of it where a test needs them: it speaks TLS to the client and plain
// IMAP to dovecot, passes everything through, and maps only those items onto
// standard IMAP (message and thread ids onto UIDs, labels onto keywords, the
// category search onto a header search, the \All folder onto INBOX).

#include "base/fd.h"
#include "process.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brek::test {

inline constexpr uint64_t kProxyIdBase = 100000;
inline constexpr const char* kImapPassword = "right-pw";

inline uint16_t free_loopback_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline UniqueFd connect_loopback(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
}

inline bool run_quiet(const std::string& program, const std::vector<std::string>& args) {
    process::Command c(program);
    c.add_args(args);
    auto r = process::run(c, "", process::Deadline::after(std::chrono::seconds(60)), 1 << 20);
    return r && r->success();
}

// A CA and server certificates it signed, in one folder.
struct TestCerts {
    std::filesystem::path dir;
    std::filesystem::path ca() const { return dir / "ca.crt"; }

    bool make_ca() {
        return run_quiet("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-nodes", "-keyout", (dir / "ca.key").string(), "-out", ca().string(), "-subj",
                                     "/CN=Brek test CA", "-days", "2"});
    }
    // <name>.crt and <name>.key for the given subjectAltName.
    bool make_server(const std::string& name, const std::string& san) {
        const auto key = (dir / (name + ".key")).string();
        const auto csr = (dir / (name + ".csr")).string();
        const auto ext = dir / (name + ".ext");
        std::ofstream(ext) << "subjectAltName=" << san << "\n";
        return run_quiet("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                     "-keyout", key, "-out", csr, "-subj", "/CN=" + name}) &&
               run_quiet("openssl", {"x509", "-req", "-in", csr, "-CA", ca().string(), "-CAkey",
                                     (dir / "ca.key").string(), "-CAcreateserial", "-out",
                                     (dir / (name + ".crt")).string(), "-days", "2", "-extfile", ext.string()});
    }
};

// Plain IMAP to dovecot's loopback port, for putting mail in.
class PlainImap {
public:
    PlainImap(uint16_t port, const std::string& user) : m_fd(connect_loopback(port)) {
        read_until("* OK");
        ok = command("LOGIN \"" + user + "\" \"" + kImapPassword + "\"");
    }
    ~PlainImap() {
        if (m_fd.open()) command("LOGOUT");
    }
    bool command(const std::string& line, const std::string& literal = {}) {
        const std::string tag = "t" + std::to_string(++m_tag);
        std::string out = tag + " " + line;
        if (!literal.empty()) out += " {" + std::to_string(literal.size()) + "+}\r\n" + literal;
        out += "\r\n";
        if (!send_all(m_fd.get(), out)) return false;
        return read_until(tag + " ").find(tag + " OK") != std::string::npos;
    }
    bool ok = false;

private:
    // Everything up to and including the line that begins with `prefix`.
    std::string read_until(const std::string& prefix) {
        while (true) {
            size_t start = 0;
            for (size_t lf; (lf = m_buf.find('\n', start)) != std::string::npos; start = lf + 1) {
                if (m_buf.compare(start, prefix.size(), prefix) == 0) {
                    std::string got = m_buf.substr(0, lf + 1);
                    m_buf.erase(0, lf + 1);
                    return got.substr(start);
                }
            }
            char b[4096];
            const ssize_t n = ::read(m_fd.get(), b, sizeof b);
            if (n <= 0) return {};
            m_buf.append(b, size_t(n));
        }
    }
    UniqueFd m_fd;
    std::string m_buf;
    int m_tag = 0;
};

class Dovecot {
public:
    // The one server of this test process, started on first use; null with
    // `why` set when dovecot cannot run here.
    static Dovecot* instance(std::string* why) {
        static Dovecot* server = [] {
            auto* d = new Dovecot();
            std::atexit([] { instance(nullptr)->stop(); });
            return d;
        }();
        if (!server->m_ready) {
            if (why) *why = server->m_why;
            return nullptr;
        }
        return server;
    }

    uint16_t tls_port() const { return m_tls_port; }
    uint16_t plain_port() const { return m_plain_port; }
    const TestCerts& certs() const { return m_certs; }

    // Appends one raw message to the user's INBOX, with keywords (labels) if any.
    bool append(const std::string& user, const std::string& raw, const std::string& flags = "") {
        PlainImap imap(m_plain_port, user);
        return imap.ok && imap.command("APPEND INBOX (" + flags + ")", raw);
    }

    // Many messages over one connection, in order.
    bool append_all(const std::string& user, const std::vector<std::string>& raws) {
        PlainImap imap(m_plain_port, user);
        if (!imap.ok) return false;
        for (const auto& raw : raws)
            if (!imap.command("APPEND INBOX ()", raw)) return false;
        return true;
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }

private:
    Dovecot() {
        if (!std::filesystem::exists("/usr/sbin/dovecot")) {
            m_why = "dovecot is not installed (Debian package dovecot-imapd)";
            return;
        }
        // Outside the test's private home: dovecot's unprivileged processes
        // must be able to reach the mail folders.
        char tmpl[] = "/tmp/brek-imap-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            m_why = "mkdtemp failed";
            return;
        }
        m_dir = tmpl;
        ::chmod(tmpl, 0711);
        m_certs.dir = m_dir / "certs";
        std::filesystem::create_directories(m_certs.dir);
        std::filesystem::create_directories(m_dir / "run");
        std::filesystem::create_directories(m_dir / "state");
        std::filesystem::create_directories(m_dir / "mail");
        ::chmod((m_dir / "mail").c_str(), 0777);
        if (!m_certs.make_ca() || !m_certs.make_server("server", "DNS:localhost,IP:127.0.0.1") ||
            !m_certs.make_server("otherhost", "DNS:other.example")) {
            m_why = "could not make test certificates with openssl";
            return;
        }
        m_tls_port = free_loopback_port();
        m_plain_port = free_loopback_port();
        const bool root = ::geteuid() == 0;
        const std::string uid = root ? "65534" : std::to_string(::geteuid());
        const std::string gid = root ? "65534" : std::to_string(::getegid());
        const std::string user = root ? "" : std::string(::getenv("USER") ? ::getenv("USER") : "");
        const auto d = m_dir.string();
        std::ofstream conf(m_dir / "dovecot.conf");
        conf << "base_dir = " << d << "/run\nstate_dir = " << d << "/state\nlog_path = " << d
             << "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\nssl = required\nssl_cert = <" << d
             << "/certs/server.crt\nssl_key = <" << d << "/certs/server.key\n"
             << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
             << "passdb {\n  driver = static\n  args = password=" << kImapPassword << "\n}\n"
             << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << d
             << "/mail/%u\n}\n"
             << "mail_location = maildir:" << d << "/mail/%u/Maildir\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n";
        if (root) {
            conf << "default_internal_user = dovecot\ndefault_login_user = dovenull\n";
        } else {
            conf << "default_internal_user = " << user << "\ndefault_login_user = " << user << "\n";
        }
        conf << "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = "
             << m_plain_port << "\n  }\n  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << m_tls_port
             << "\n    ssl = yes\n  }\n}\n"
             // Refused logins are a test case here: no delay, and no penalty
             // that would slow the next test's logins from loopback.
             << "auth_failure_delay = 0\nservice anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n"
             << "    mode = 0\n  }\n}\n";
        conf.close();
        if (!start_process()) {
            std::ifstream log(m_dir / "dovecot.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            m_why = "dovecot did not start: " + text;
            return;
        }
        m_ready = true;
    }

    bool start_process() {
        process::Command c("/usr/sbin/dovecot");
        c.add_args({"-F", "-c", (m_dir / "dovecot.conf").string()});
        auto pid = process::spawn(c, {});
        if (!pid) return false;
        m_pid = *pid;
        for (int i = 0; i < 100; ++i) {
            if (connect_loopback(m_tls_port).open() && connect_loopback(m_plain_port).open()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::filesystem::path m_dir;
    TestCerts m_certs;
    uint16_t m_tls_port = 0, m_plain_port = 0;
    pid_t m_pid = -1;
    bool m_ready = false;
    std::string m_why;
};

// The loopback stand-in for the hosted service's extensions, in front of dovecot.
class MailProxy {
public:
    struct Options {
        std::string cert = "server";         // which test certificate it presents
        std::optional<std::string> all_folder = "\"[Gmail]/All Mail\"";  // the \All LIST line, or none
        int close_after_commands = -1;       // drop the connection when this command arrives
    };

    MailProxy(Dovecot& dovecot, Options options) : m_dovecot(dovecot), m_options(std::move(options)) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        const auto dir = dovecot.certs().dir;
        SSL_CTX_use_certificate_chain_file(m_ctx, (dir / (m_options.cert + ".crt")).c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, (dir / (m_options.cert + ".key")).c_str(), SSL_FILETYPE_PEM);
        m_listen = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(m_listen.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen.get(), 8);
        socklen_t len = sizeof a;
        ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~MailProxy() {
        m_stop = true;
        ::shutdown(m_listen.get(), SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        SSL_CTX_free(m_ctx);
    }

    uint16_t port() const { return m_port; }
    // The commands clients sent (without tags), in order.
    std::vector<std::string> commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    void serve() {
        while (!m_stop) {
            UniqueFd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.open()) return;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, client.get());
            if (SSL_accept(ssl) == 1) relay(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
    }

    static std::optional<std::string> ssl_line(SSL* ssl, std::string& buf) {
        while (true) {
            if (size_t lf = buf.find('\n'); lf != std::string::npos) {
                std::string line = buf.substr(0, lf + 1);
                buf.erase(0, lf + 1);
                return line;
            }
            char b[4096];
            const int n = SSL_read(ssl, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf.append(b, size_t(n));
        }
    }
    static std::optional<std::string> fd_line(int fd, std::string& buf) {
        while (true) {
            if (size_t lf = buf.find('\n'); lf != std::string::npos) {
                std::string line = buf.substr(0, lf + 1);
                buf.erase(0, lf + 1);
                return line;
            }
            char b[8192];
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf.append(b, size_t(n));
        }
    }
    static std::optional<std::string> fd_exact(int fd, std::string& buf, size_t n) {
        while (buf.size() < n) {
            char b[8192];
            const ssize_t got = ::read(fd, b, sizeof b);
            if (got <= 0) return std::nullopt;
            buf.append(b, size_t(got));
        }
        std::string out = buf.substr(0, n);
        buf.erase(0, n);
        return out;
    }
    static bool ssl_put(SSL* ssl, const std::string& s) { return s.empty() || SSL_write(ssl, s.data(), int(s.size())) > 0; }

    static void replace(std::string& s, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    }

    // The command as dovecot understands it.
    std::string map_command(std::string cmd, bool& gm_fetch) {
        gm_fetch = cmd.starts_with("UID FETCH") && cmd.find("X-GM-MSGID") != std::string::npos;
        if (gm_fetch) {
            replace(cmd, " X-GM-MSGID", "");
            replace(cmd, " X-GM-THRID", "");
            replace(cmd, "X-GM-LABELS", "FLAGS");
        }
        if (size_t at = cmd.find("X-GM-RAW \"category:"); at != std::string::npos) {
            const size_t start = at + 19;
            const std::string name = cmd.substr(start, cmd.find('"', start) - start);
            cmd = cmd.substr(0, at) + "HEADER X-Category \"" + name + "\"";
        }
        if (cmd.starts_with("UID SEARCH X-GM-MSGID ")) {
            const uint64_t id = std::stoull(cmd.substr(22));
            cmd = "UID SEARCH UID " + std::to_string(id > kProxyIdBase ? id - kProxyIdBase : 4294967295ull);
        }
        if (cmd.starts_with("EXAMINE \"[Gmail]/") || cmd.starts_with("EXAMINE [Gmail]/")) cmd = "EXAMINE INBOX";
        return cmd;
    }

    static std::string map_fetch_line(std::string line) {
        const size_t uid_at = line.find("UID ");
        if (uid_at == std::string::npos) return line;
        size_t end = uid_at + 4;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        const uint64_t uid = std::stoull(line.substr(uid_at + 4, end - uid_at - 4));
        line.insert(end, " X-GM-MSGID " + std::to_string(kProxyIdBase + uid) + " X-GM-THRID " +
                             std::to_string(kProxyIdBase + uid));
        if (size_t f = line.find("FLAGS ("); f != std::string::npos) {
            const size_t close = line.find(')', f);
            std::string labels;
            std::string flags = line.substr(f + 7, close - f - 7);
            size_t i = 0;
            while (i < flags.size()) {
                size_t j = flags.find(' ', i);
                if (j == std::string::npos) j = flags.size();
                std::string flag = flags.substr(i, j - i);
                i = j + 1;
                std::string label;
                if (flag == "$Important") label = "\"\\\\Important\"";
                else if (flag == "$Spam") label = "\"\\\\Spam\"";
                else if (!flag.empty() && flag[0] != '\\') label = flag;
                if (label.empty()) continue;
                if (!labels.empty()) labels += ' ';
                labels += label;
            }
            line = line.substr(0, f) + "X-GM-LABELS (" + labels + line.substr(close);
        }
        return line;
    }

    void relay(SSL* ssl) {
        UniqueFd up = connect_loopback(m_dovecot.plain_port());
        if (!up.open()) return;
        std::string cbuf, ubuf;
        auto greeting = fd_line(up.get(), ubuf);
        if (!greeting || !ssl_put(ssl, *greeting)) return;
        int seen = 0;
        while (auto line = ssl_line(ssl, cbuf)) {
            std::string l = *line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            const size_t sp = l.find(' ');
            const std::string tag = l.substr(0, sp);
            const std::string cmd = sp == std::string::npos ? "" : l.substr(sp + 1);
            {
                std::lock_guard lock(m_mutex);
                m_commands.push_back(cmd);
            }
            if (++seen == m_options.close_after_commands) return;
            bool gm_fetch = false;
            const std::string mapped = map_command(cmd, gm_fetch);
            if (!send_all(up.get(), tag + " " + mapped + "\r\n")) return;
            const bool is_list = cmd.starts_with("LIST");
            while (auto resp = fd_line(up.get(), ubuf)) {
                std::string r = *resp;
                if (r.starts_with(tag + " ")) {
                    if (is_list && m_options.all_folder)
                        ssl_put(ssl, "* LIST (\\HasNoChildren \\All) \"/\" " + *m_options.all_folder + "\r\n");
                    ssl_put(ssl, r);
                    break;
                }
                if (gm_fetch && r.starts_with("* ") && r.find(" FETCH (") != std::string::npos) r = map_fetch_line(r);
                if (!ssl_put(ssl, r)) return;
                // A literal's bytes follow the line that announces it.
                std::string bare = r;
                while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
                if (!bare.empty() && bare.back() == '}') {
                    const size_t open = bare.rfind('{');
                    const size_t n = std::stoull(bare.substr(open + 1));
                    auto data = fd_exact(up.get(), ubuf, n);
                    if (!data || !ssl_put(ssl, *data)) return;
                }
            }
        }
    }

    Dovecot& m_dovecot;
    Options m_options;
    SSL_CTX* m_ctx = nullptr;
    UniqueFd m_listen;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

}  // namespace brek::test
