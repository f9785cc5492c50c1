// The IMAP client's protocol against scripted servers: greetings, tags,
// completions, literals, hostile sizes, and where the password comes from.

#include "pull_inbox/imap.h"

#include "base/fd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace brek::pull_inbox;

namespace {

// Bytes handed out in the pieces given, then the end of the stream.
class ScriptStream : public Stream {
public:
    explicit ScriptStream(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
    brek::Result<size_t> read_some(char* buffer, size_t n) override {
        if (m_next == m_pieces.size()) return size_t{0};
        std::string& piece = m_pieces[m_next];
        const size_t take = std::min(n, piece.size() - m_offset);
        std::copy_n(piece.data() + m_offset, take, buffer);
        m_offset += take;
        if (m_offset == piece.size()) {
            ++m_next;
            m_offset = 0;
        }
        return take;
    }
    brek::Result<void> write_all(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    std::string written;

private:
    std::vector<std::string> m_pieces;
    size_t m_next = 0, m_offset = 0;
};

brek::Result<Resp> one(std::vector<std::string> pieces, ReadLimits limits = {}) {
    ScriptStream s(std::move(pieces));
    Reader r(s);
    return read_resp(r, limits);
}

// A server on the far end of a socket pair that answers each command line
// with the script's next answer, recording what it was sent.
struct ScriptedServer {
    explicit ScriptedServer(std::string greeting, std::vector<std::string> answers) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        thread = std::thread([this, server = brek::UniqueFd(fds[1]), greeting, answers] {
            (void)brek::write_all(server.get(), greeting);
            std::string pending;
            for (const auto& answer : answers) {
                while (pending.find("\r\n") == std::string::npos) {
                    char buf[512];
                    const ssize_t n = ::read(server.get(), buf, sizeof buf);
                    if (n <= 0) return;
                    pending.append(buf, size_t(n));
                }
                const size_t end = pending.find("\r\n") + 2;
                received.push_back(pending.substr(0, end));
                pending.erase(0, end);
                (void)brek::write_all(server.get(), answer);
            }
        });
    }
    ~ScriptedServer() {
        if (thread.joinable()) thread.join();
    }
    int client = -1;
    std::thread thread;
    std::vector<std::string> received;
};

}  // namespace

TEST(PullInboxImap, ResponsesWithLiteralsAndLineEndings) {
    auto r = one({"* 3 FETCH (UID 9 BODY[TEXT] {5}\r\n", "hel", "lo)\r\n"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, "* 3 FETCH (UID 9 BODY[TEXT] {lit0})");
    ASSERT_EQ(r->literals.size(), 1u);
    EXPECT_EQ(r->literals[0], (Literal{"* 3 FETCH (UID 9 BODY[TEXT] ", "hello"}));

    auto two = one({"* 1 FETCH (A {2+}\r\nxy B {+1}\r\nz)\r\n"});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->text, "* 1 FETCH (A {lit0} B {lit1})");
    EXPECT_EQ(two->literals[1], (Literal{" B ", "z"}));

    for (std::string plain : {"* OK {}\r\n", "* OK {ab}\r\n", "* OK {-1}\r\n"}) {
        auto p = one({plain});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->text, plain.substr(0, plain.size() - 2));
        EXPECT_TRUE(p->literals.empty());
    }
    for (std::string ending : {"\r\n", "\n", "\r\r\n"}) EXPECT_EQ(one({"* OK done" + ending})->text, "* OK done");
    EXPECT_EQ(one({"\r\n"})->text, "");
    EXPECT_EQ(one({"* OK caf\xe9\r\n"})->text, "* OK caf\uFFFD");
}

TEST(PullInboxImap, EndsAndHostileSizesAreErrorsNotAllocations) {
    struct Case {
        std::vector<std::string> pieces;
        std::string error;
    } cases[] = {
        {{}, "IMAP connection closed"},
        {{"* 1 FETCH (half a line"}, "IMAP connection closed"},
        {{"* 1 FETCH (BODY[TEXT] {10}\r\n", "short"}, "unexpected end of file inside an IMAP literal"},
        // Four gigabytes announced: refused before a buffer of that size exists.
        {{"* 1 FETCH (BODY[TEXT] {4294967296}\r\n"},
         "IMAP literal of 4294967296 bytes is over this operation's limit of 1048576 bytes"},
        {{"* 1 FETCH (BODY[TEXT] {99999999999999999999999}\r\n"}, ""},
        {{std::string(3 << 20, 'a')}, "IMAP line longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = one(c.pieces);
        if (c.error.empty()) {  // a count that overflows is no count: ordinary text
            ASSERT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
}

TEST(PullInboxImap, GreetingMustBeOk) {
    for (std::string greeting : {"* PREAUTH ready", "* BYE go away"}) {
        auto s = std::make_unique<ScriptStream>(std::vector<std::string>{greeting + "\r\n"});
        auto imap = Imap::create(std::move(s));
        ASSERT_FALSE(imap);
        EXPECT_EQ(imap.error().message, "IMAP greeting: " + greeting);
    }
}

TEST(PullInboxImap, TaggedCompletionsEndOnlyTheirOwnCommand) {
    ScriptedServer server("* OK hi\r\n", {"* 1 EXISTS\r\nh10 OK not yours\r\n+ go on\r\nh1 OK Success\r\n",
                                          "h2 ok\r\n", "h3 O\r\n", "h4 NO [AUTHENTICATIONFAILED] nope\r\n"});
    auto imap = Imap::create(socket_stream(server.client));
    ASSERT_TRUE(imap) << imap.error().message;
    auto first = imap->cmd("NOOP");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[1].text, "h10 OK not yours");
    EXPECT_EQ(imap->cmd("EXAMINE INBOX").error().message, "IMAP EXAMINE: ok");
    EXPECT_EQ(imap->cmd("UID SEARCH 1").error().message, "IMAP UID: O");
    // Only the command's first word reaches the error text.
    auto login = imap->cmd("LOGIN \"me\" \"s3cret-pw\"");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "IMAP LOGIN: NO [AUTHENTICATIONFAILED] nope");
    server.thread.join();
    EXPECT_EQ(server.received, (std::vector<std::string>{"h1 NOOP\r\n", "h2 EXAMINE INBOX\r\n", "h3 UID SEARCH 1\r\n",
                                                         "h4 LOGIN \"me\" \"s3cret-pw\"\r\n"}));
    // The server has gone: the next command fails and the stream is not used again.
    EXPECT_FALSE(imap->cmd("NOOP"));
    EXPECT_EQ(imap->cmd("NOOP").error().message, "IMAP connection closed");
}

TEST(PullInboxImap, QuotingAndPasswordPlaces) {
    EXPECT_EQ(quote(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(quote(""), "\"\"");

    const std::string acct = "me@example.com";
    auto both = password_plan("anything", acct, {"gmail-" + acct, "gmail-smtp:" + acct});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->secret_name, "gmail-smtp:" + acct);
    EXPECT_EQ(password_plan("x", acct, {"gmail-" + acct})->secret_name, "gmail-" + acct);
    EXPECT_EQ(password_plan(kLegacyKeychainService, acct, {"GMAIL-smtp:" + acct})->source,
              PasswordPlan::Source::LegacyItem);
    auto refused = password_plan("other-service", acct, {"gmail-smtp:ME@example.com"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "this inbox uses Keychain service 'other-service', which Brek no longer reads (any agent could name "
              "one). Save me@example.com's Gmail app password in Settings → Passwords as gmail-smtp:me@example.com; "
              "the inbox then uses it.");

    EXPECT_EQ(account_from_listing("keychain: x\n    \"acct\"<blob>=\"me@example.com\"\r\n"), "me@example.com");
    EXPECT_EQ(account_from_listing("    \"acct\"<blob>=<NULL>\n"), std::nullopt);
    EXPECT_EQ(account_from_listing("[/1]\nattribute.account = you@example.com\n"), "you@example.com");
    EXPECT_EQ(account_from_listing("nothing here\n"), std::nullopt);
}
