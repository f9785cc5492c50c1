// Reading mail out of IMAP answers: headers, encodings, MIME bodies, HTML,
// and the filter that keeps or drops each fetched mail.

#include "pull_inbox/mail.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace brek::pull_inbox;

namespace {

Resp fetch_resp(std::string text, std::string header_block, std::string body) {
    Resp r;
    r.text = std::move(text);
    r.literals.push_back({"* 1 FETCH (UID 9 BODY[HEADER.FIELDS (FROM SUBJECT)] ", std::move(header_block)});
    r.literals.push_back({" BODY[TEXT]<0> ", std::move(body)});
    return r;
}

}  // namespace

TEST(PullInboxMail, FetchResponseGivesIdsInDecimalLabelsAndDecodedHeaders) {
    const Resp r = fetch_resp(
        R"(* 12 FETCH (UID 345 X-GM-MSGID 00123 X-GM-THRID 255 X-GM-LABELS ("\\Important" Work "Big Deal") {lit0} {lit1}))",
        "From: =?UTF-8?Q?Ren=C3=A9?= <rene@example.com>\r\nSubject: =?UTF-8?B?SGVsbG8=?= =?UTF-8?Q?_World?=\r\n"
        "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n\r\n",
        "line one\r\n\r\n   line   two\r\n");
    auto mail = parse_fetch(r);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->uid, 345u);
    EXPECT_EQ(mail->msgid, "123");
    EXPECT_EQ(mail->thrid, "255");
    EXPECT_EQ(mail->labels, (std::vector<std::string>{"\\Important", "Work", "Big Deal"}));
    EXPECT_EQ(mail->from, "René <rene@example.com>");
    EXPECT_EQ(mail->subject, "Hello World");
    EXPECT_EQ(mail->date, "Tue, 1 Dec 2026 10:00:00 +0000");
    EXPECT_EQ(mail->snippet, "line one line two");
    EXPECT_EQ(mail->category, std::nullopt);
    EXPECT_TRUE(mail->link("me@example.com").ends_with("/mail/?authuser=me@example.com#all/ff"));

    for (std::string not_mail : {"* 12 FETCH (FLAGS ())", "* 12 EXPUNGE", "h3 OK FETCH (UID 4)"}) {
        Resp other;
        other.text = not_mail;
        EXPECT_FALSE(parse_fetch(other)) << not_mail;
    }
}

TEST(PullInboxMail, SnippetIsCutAtSixHundredCharacters) {
    for (size_t n : {600u, 700u}) {
        auto mail = parse_fetch(fetch_resp("* 1 FETCH (UID 1 {lit0} {lit1})", "", std::string(n, 'e')));
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->snippet, n == 600 ? std::string(600, 'e') : std::string(600, 'e') + "…");
    }
    EXPECT_EQ(truncate_chars("ééé", 2), "éé…");
    EXPECT_EQ(truncate_chars("ééé", 3), "ééé");
}

TEST(PullInboxMail, LinksFallBackFromThreadToMessageToNothing) {
    Mail m;
    m.msgid = "16";
    EXPECT_TRUE(m.link("a@b").ends_with("#all/10"));
    m.msgid.clear();
    EXPECT_TRUE(m.link("a@b").ends_with("#all/"));
}

TEST(PullInboxMail, HeaderDecodingCases) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=?utf-8?Q?caf=E9", "=?utf-8?Q?caf=E9"},
        {"=?iso-8859-1?Q?caf=E9?=", "café"},
        {"=?x-unknown-charset?Q?caf=C3=A9?= ok", "café ok"},
        {"a =?utf-8?Q?b?= c", "a b c"},
        {"=?utf-8?B?@@@@?=", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_words(c.in), c.out) << c.in;

    const auto h = parse_headers("\r\n\r\nSubject: Re: a\r\n\tlong line\nFrom: x\r\nnot a header\r\n\r\nBody: no\r\n");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(header(h, "subject"), "Re: a long line");
    EXPECT_EQ(header(h, "from"), "x");
    EXPECT_EQ(header(h, "body"), std::nullopt);
}

TEST(PullInboxMail, QuotedPrintableAndBase64Cases) {
    EXPECT_EQ(qp("=41=42=\r\nC", false), "ABC");
    EXPECT_EQ(qp("=4", false), "=4");
    EXPECT_EQ(qp("=ZZ", false), "=ZZ");
    EXPECT_EQ(qp("a_b", false), "a_b");
    EXPECT_EQ(qp("a_b", true), "a b");
    EXPECT_EQ(b64("SGVsbG8gV29ybGQ"), "Hello Wor");
    EXPECT_EQ(b64("SGVs\r\nbG8g\r\nV29y bGQ="), "Hello World");
    EXPECT_EQ(b64("!!!!"), "");
}

TEST(PullInboxMail, CharsetsReadLatinBytesAndKeepValidUtf8) {
    EXPECT_EQ(to_text("caf\xe9", "ISO-8859-1"), "café");
    EXPECT_EQ(to_text("caf\xc3\xa9", "windows-1252"), "café");
    EXPECT_EQ(to_text("caf\xe9", "x-klingon"), "caf\uFFFD");
}

TEST(PullInboxMail, MultipartWalkPrefersPlainTextAndSkipsAttachments) {
    const std::string alt =
        "preamble\r\n--B\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment\r\n\r\n"
        "attached\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--B\r\n"
        "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nplain =3D text\r\n--B--\r\n";
    EXPECT_EQ(brek::text::trim(body_text(alt, "multipart/alternative; boundary=\"B\"", "")), "plain = text");

    const std::string html_only = "--B\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                  std::string("PGI+aGk8L2I+") + "\r\n--B--";
    EXPECT_EQ(body_text(html_only, "multipart/alternative; boundary=B", ""), " hi ");

    const std::string nested = "--OUT\r\nContent-Type: multipart/alternative; boundary=IN\r\n\r\n--IN\r\n"
                               "Content-Type: text/plain\r\n\r\ninner\r\n--IN--\r\n--OUT\r\n"
                               "Content-Type: text/plain\r\n\r\nouter\r\n--OUT--";
    EXPECT_EQ(brek::text::trim(body_text(nested, "multipart/mixed; boundary=OUT", "")), "inner");
    EXPECT_EQ(body_text(nested, "multipart/mixed", ""), "");
}

TEST(PullInboxMail, DeeplyNestedMultipartEndsQuickly) {
    // 1,000 levels each opening the next: the walk stops at a sane depth
    // instead of copying the body once per level down the stack.
    std::string body;
    for (int i = 0; i < 1000; ++i)
        body += "--b" + std::to_string(i) + "x\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
                "x\r\n\r\n";
    body += "--b1000x\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    EXPECT_EQ(body_text(body, "multipart/mixed; boundary=b0x", ""), "");
}

TEST(PullInboxMail, HtmlBecomesTextWithEachEntityDecodedOnce) {
    EXPECT_EQ(html_to_text("<style>p{}</style><p>a&amp;b</p>"), "  a&b ");
    EXPECT_EQ(html_to_text("&amp;lt;"), "&lt;");
    EXPECT_EQ(html_to_text("<SCRIPT type=x>if (a<b) x();</Script>ok"), " ok");
    // A lone "<" runs to the next ">" as any tag does; "<>" alone is text.
    EXPECT_EQ(html_to_text("1 < 2 and <b> &nbsp;&quot;&#39;"), "1    \"'");
    EXPECT_EQ(html_to_text("a <> b <"), "a <> b <");
}

TEST(PullInboxMail, ParamsAndNumbers) {
    EXPECT_EQ(param("multipart/mixed; boundary=\"abc\"", "boundary"), "abc");
    EXPECT_EQ(param("text/plain; CHARSET=latin1; charset=utf-8", "charset"), "latin1");
    EXPECT_EQ(param("text/plain", "charset"), std::nullopt);
    EXPECT_EQ(num_after("* STATUS INBOX (UIDNEXT 18446744073709551616)", "UIDNEXT"), std::nullopt);
    EXPECT_EQ(num_after("* STATUS INBOX (UIDNEXT  42)", "UIDNEXT"), 42u);
    Resp status;
    status.text = "* STATUS INBOX (UIDVALIDITY 7)";
    EXPECT_EQ(parse_status({status}), std::nullopt);
    Resp s1, s2;
    s1.text = "* SEARCH 4 x 99999999999 5";
    s2.text = "* SEARCH 6";
    EXPECT_EQ(parse_search({s1, s2}), (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_EQ(human_bytes(512), "512 B");
    EXPECT_EQ(human_bytes(1500), "1.5 KB");
    EXPECT_EQ(human_bytes(2'500'000), "2.5 MB");
}

TEST(PullInboxMail, FilterRulesInOrder) {
    struct Case {
        std::string from, subject;
        std::vector<std::string> labels;
        std::optional<std::string> category;
        std::string allow, block;
        Verdict::Case verdict;
        std::string reason;
    } cases[] = {
        {"Ann <ann@x.com>", "hi", {}, {}, "ann@x.com", "x.com", Verdict::Case::Drop, "blocked sender"},
        {"Ann <ANN@x.com>", "hi", {"\\Spam"}, {}, "ann@x.com", "", Verdict::Case::Keep, "allowed sender"},
        {"b@y.com", "hi", {"\\Trash"}, {}, "", "", Verdict::Case::Drop, "spam or trash"},
        {"b@y.com", "Hotpot OTPs inside", {}, {}, "", "", Verdict::Case::Drop, "one-time code"},
        {"b@y.com", "Sale", {"\\Important"}, "promotions", "", "", Verdict::Case::Drop, "promotions or social"},
        {"b@y.com", "Invoice", {"\\Important"}, "updates", "", "", Verdict::Case::Keep, "important"},
        {"b@y.com", "Invoice", {"Important"}, "forums", "", "", Verdict::Case::Drop, "updates or forums"},
        {"b@y.com", "Hello", {}, {}, "", "", Verdict::Case::Keep, "primary"},
        {"b@y.com", "Hello", {}, {}, " , ,\n", "", Verdict::Case::Keep, "primary"},
    };
    for (const auto& c : cases) {
        Mail m;
        m.from = c.from;
        m.subject = c.subject;
        m.labels = c.labels;
        m.category = c.category;
        EXPECT_EQ(judge(m, c.allow, c.block), (Verdict{c.verdict, c.reason})) << c.from << " / " << c.subject;
    }
}
