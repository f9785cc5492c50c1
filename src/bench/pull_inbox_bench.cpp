// A poll of an unchanged mailbox (connect, TLS, LOGIN, STATUS, LOGOUT through
// the pull inbox's client) against dovecot on loopback, beside a bare OpenSSL
// connect, LOGIN and LOGOUT to the same server in the same run; and the
// throughput of turning FETCH answers of a mixed corpus (multipart,
// quoted-printable, Base64, HTML, encoded words) into mail records.
// Goals: the poll within 1.2x the bare exchange; parsing at least 50 MB/s.

#include "base/base64.h"
#include "pull_inbox/fetch.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/mail.h"
#include "pull_inbox/store.h"
#include "tests/support/imap_world.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace brek;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The bare exchange: connect, handshake, greeting, LOGIN, LOGOUT.
bool bare_exchange(uint16_t port, const std::filesystem::path& ca, const std::string& user) {
    UniqueFd fd = test::connect_loopback(port);
    if (!fd.open()) return false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd.get());
    bool ok = SSL_connect(ssl) == 1;
    std::string buf;
    auto until = [&](const std::string& prefix) {
        while (ok) {
            size_t start = 0;
            for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1)
                if (buf.compare(start, prefix.size(), prefix) == 0) {
                    buf.erase(0, lf + 1);
                    return;
                }
            char b[4096];
            const int n = SSL_read(ssl, b, sizeof b);
            if (n <= 0) {
                ok = false;
                return;
            }
            buf.append(b, size_t(n));
        }
    };
    auto put = [&](const std::string& s) { ok = ok && SSL_write(ssl, s.data(), int(s.size())) > 0; };
    until("* OK");
    put("a LOGIN \"" + user + "\" \"" + test::kImapPassword + "\"\r\n");
    until("a ");
    put("b LOGOUT\r\n");
    until("b ");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

std::vector<pull_inbox::Resp> corpus() {
    const std::string words = "The quarterly figures are attached; let me know what you think about the plan. ";
    std::string plain;
    while (plain.size() < 16000) plain += words;
    std::string qp_body;
    for (size_t i = 0; i < plain.size(); i += 70) qp_body += plain.substr(i, 70) + "=E9=\r\n";
    std::string html = "<html><style>p{color:red}</style><body>";
    while (html.size() < 16000) html += "<p>" + words + "&amp; more&nbsp;</p>";
    html += "</body></html>";
    const std::string b64 = base64::encode(html);
    std::string b64_lines;
    for (size_t i = 0; i < b64.size(); i += 76) b64_lines += b64.substr(i, 76) + "\r\n";

    struct Shape {
        std::string content_type, encoding, body;
    };
    const std::vector<Shape> shapes = {
        {"text/plain; charset=utf-8", "", plain},
        {"text/plain; charset=iso-8859-1", "quoted-printable", qp_body},
        {"text/html", "base64", b64_lines},
        {"multipart/alternative; boundary=\"XX\"", "",
         "--XX\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n--XX\r\nContent-Type: text/plain\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp_body + "\r\n--XX--\r\n"},
    };
    std::vector<pull_inbox::Resp> out;
    for (int i = 0; i < 400; ++i) {
        const Shape& s = shapes[size_t(i) % shapes.size()];
        pull_inbox::Resp r;
        r.text = fmt::format("* {} FETCH (UID {} X-GM-MSGID {} X-GM-THRID {} X-GM-LABELS (\"\\\\Important\" Work) "
                             "BODY[HEADER.FIELDS (FROM SUBJECT)] {{lit0}} BODY[TEXT]<0> {{lit1}})",
                             i + 1, i + 1, 1000 + i, 2000 + i);
        r.literals.push_back({"* FETCH (BODY[HEADER.FIELDS (FROM SUBJECT)] ",
                              "From: =?UTF-8?Q?Ren=C3=A9_Dupont?= <rene@example.com>\r\nSubject: =?UTF-8?B?"
                              "UXVhcnRlcmx5IGZpZ3VyZXM=?= =?UTF-8?Q?_for_review?=\r\nDate: Fri, 18 Dec 2026\r\n"
                              "Content-Type: " + s.content_type + "\r\nContent-Transfer-Encoding: " + s.encoding +
                                  "\r\n\r\n"});
        r.literals.push_back({" BODY[TEXT]<0> ", s.body});
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

int main() {
    std::string why;
    test::Dovecot* dovecot = test::Dovecot::instance(&why);
    if (!dovecot) {
        fmt::print("pull_inbox_bench: dovecot cannot run here: {}\n", why);
        return 0;
    }
    const std::string user = "bench@example.com";
    dovecot->append(user, "From: a@x.com\r\nSubject: one\r\n\r\nbody\r\n");
    pull_inbox::set_server({"127.0.0.1", dovecot->tls_port(), dovecot->certs().ca()});
    pull_inbox::Secrets secrets = pull_inbox::default_secrets();
    secrets.names = [user] { return std::vector<std::string>{"gmail-smtp:" + user}; };
    secrets.value = [](const std::string&, const std::string&) { return std::optional<std::string>(test::kImapPassword); };
    pull_inbox::set_secrets(secrets);

    pull_inbox::Inbox inbox;
    inbox.account = user;
    inbox.keychain_service = "gmail";
    auto baseline = pull_inbox::poll_gmail(inbox);
    if (!baseline) {
        fmt::print("pull_inbox_bench: poll failed: {}\n", baseline.error().message);
        return 1;
    }
    inbox.uidvalidity = int64_t(baseline->uidvalidity);
    inbox.uidnext = int64_t(baseline->uidnext);

    constexpr int kRounds = 40;
    std::vector<double> bare_ms, poll_ms;
    for (int i = 0; i < kRounds + 3; ++i) {
        const auto t0 = Clock::now();
        if (!bare_exchange(dovecot->tls_port(), dovecot->certs().ca(), user)) {
            fmt::print("pull_inbox_bench: bare exchange failed\n");
            return 1;
        }
        const auto t1 = Clock::now();
        auto polled = pull_inbox::poll_gmail(inbox);
        const auto t2 = Clock::now();
        if (!polled || polled->outcome != pull_inbox::PollOutcome::Case::Unchanged) {
            fmt::print("pull_inbox_bench: unchanged poll failed\n");
            return 1;
        }
        if (i < 3) continue;  // warm-up
        bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        poll_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double bare = median(bare_ms), poll = median(poll_ms);
    fmt::print("unchanged poll: {:.2f} ms median; bare connect+LOGIN+LOGOUT: {:.2f} ms; ratio {:.2f} (goal <= 1.2)\n",
               poll, bare, poll / bare);

    const auto responses = corpus();
    size_t bytes = 0;
    for (const auto& r : responses) {
        bytes += r.text.size();
        for (const auto& l : r.literals) bytes += l.data.size();
    }
    size_t mails = 0;
    const auto p0 = Clock::now();
    constexpr int kPasses = 10;
    for (int pass = 0; pass < kPasses; ++pass)
        for (const auto& r : responses) mails += pull_inbox::parse_fetch(r).has_value();
    const double secs = std::chrono::duration<double>(Clock::now() - p0).count();
    const double mb_s = double(bytes) * kPasses / secs / 1e6;
    fmt::print("parsing: {} mails, {:.1f} MB in {:.3f} s: {:.1f} MB/s; ratio to goal {:.2f} (goal >= 50 MB/s)\n", mails,
               double(bytes) * kPasses / 1e6, secs, mb_s, mb_s / 50.0);
    return 0;
}
