#include "pages_core/http.h"

#include "process.h"
#include "support/temp_home.h"
#include "tests/http_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using namespace brek;
using namespace brek::pages_core;
using namespace std::chrono_literals;

namespace {

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

int connect_to(uint16_t port) { return brek::testing::http_connect(port); }

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A page server on a loopback listener, switched off when the fixture goes.
class PagesHttp : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path home = m_home.path();
        put(home / "proj/song.mp3", "0123456789");
        put(home / "proj/a b.png", "png");
        put(home / "proj/unlisted.txt", "not for you");
        put(home / "proj/index.html", "<img src=\"a b.png\">");
        put(home / "copy/index.html", "<p>copy</p>");
        put(home / "copy/more/extra.css", "css");
        put(home / "copy/.env.local", "SECRET");
        put(home / "copy/id_rsa", "KEY");
        put(home / "copy/node_modules/x.js", "js");
        fs::create_symlink(home / "proj/unlisted.txt", home / "copy/link.txt");
        put(home / "empty/e.bin", "");
        m_pages[7] = Entry{.id = 7, .title = "<script>alert(1)</script>", .kind = "page", .base_dir = home / "proj",
                           .main_file = "index.html", .refs = {"a b.png", "song.mp3"}};
        m_pages[8] = Entry{.id = 8, .title = "copy", .kind = "page", .base_dir = home / "copy",
                           .main_file = "index.html", .copied = true};
        m_pages[9] = Entry{.id = 9, .title = "empty", .kind = "file", .base_dir = home / "empty", .main_file = "e.bin"};

        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(l, 64), 0);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);

        auto context = std::make_shared<Context>();
        context->who = [this](const peer_auth::SocketAddress&, const peer_auth::SocketAddress&) { return m_allow.load(); };
        context->host_names = {"127.0.0.1", "box", "box.tail1.ts.net."};
        context->get = [this](int64_t id) -> std::optional<Entry> {
            std::lock_guard lock(m_mutex);
            if (auto it = m_pages.find(id); it != m_pages.end()) return it->second;
            return std::nullopt;
        };
        context->all = [this] {
            std::lock_guard lock(m_mutex);
            std::vector<Entry> out;
            for (const auto& [_, e] : m_pages) out.push_back(e);
            return out;
        };
        context->set_tags = [this](int64_t id, const std::vector<std::string>& tags) {
            std::lock_guard lock(m_mutex);
            m_pages[id].tags = tags;
            return true;
        };
        context->request_deadline = 1500ms;
        m_context = context;
        m_state = std::make_shared<ServeState>();
        m_state->refresh = 0ms;
        m_state->enabled = [this] { return m_on.load(); };
        m_server = std::thread([l, this] { serve(l, m_state, m_context, m_port); });
    }
    void TearDown() override {
        m_on = false;
        if (m_server.joinable()) m_server.join();
    }

    std::string ask(std::string_view request) {
        const int fd = connect_to(m_port);
        EXPECT_GE(fd, 0);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string out = read_all(fd);
        ::close(fd);
        return out;
    }
    std::string get(std::string_view target, std::string_view extra = "", std::string_view method = "GET") {
        return ask(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: box:" + std::to_string(m_port) +
                   "\r\n" + std::string(extra) + "\r\n");
    }
    static std::string status(const std::string& response) { return response.substr(0, response.find("\r\n")); }
    static std::string body(const std::string& response) {
        const auto at = response.find("\r\n\r\n");
        return at == std::string::npos ? "" : response.substr(at + 4);
    }

    brek::testing::TempHome m_home;
    std::mutex m_mutex;
    std::map<int64_t, Entry> m_pages;
    std::atomic<bool> m_allow{true};
    std::atomic<bool> m_on{true};
    uint16_t m_port = 0;
    std::shared_ptr<const Context> m_context;
    std::shared_ptr<ServeState> m_state;
    std::thread m_server;
};

}  // namespace

TEST(PagesHttpParts, RangesHostsAndSwitch) {
    using R = std::optional<std::pair<uint64_t, uint64_t>>;
    struct Case {
        std::string_view header;
        uint64_t size;
        R want;
    };
    for (const auto& c : std::initializer_list<Case>{{"bytes=0-0", 10, R{{0, 0}}},
                                                    {" bytes=-3 ", 10, R{{7, 9}}},
                                                    {"bytes=5-", 10, R{{5, 9}}},
                                                    {"bytes=8-100", 10, R{{8, 9}}},
                                                    {"bytes=-20", 10, R{{0, 9}}},
                                                    {"bytes=+2-+3", 10, R{{2, 3}}},
                                                    {"bytes=10-", 10, std::nullopt},
                                                    {"bytes=0-1,3-4", 10, std::nullopt},
                                                    {"Bytes=0-1", 10, std::nullopt},
                                                    {"bytes=-0", 10, std::nullopt},
                                                    {"bytes=4-2", 10, std::nullopt},
                                                    {"bytes=x-2", 10, std::nullopt},
                                                    {"bytes=0-99999999999999999999", 10, std::nullopt},
                                                    {"bytes=0-", 0, std::nullopt}})
        EXPECT_EQ(parse_range(c.header, c.size), c.want) << c.header;

    const std::vector<std::string> names{"100.100.1.2", "box", "box.tail1.ts.net."};
    EXPECT_TRUE(host_ok("BOX.Tail1.ts.net..", names, 8490));
    EXPECT_TRUE(host_ok("box:8490", names, 8490));
    EXPECT_TRUE(host_ok(" 100.100.1.2 ", names, 8490));
    EXPECT_FALSE(host_ok("box:8491", names, 8490));
    EXPECT_FALSE(host_ok("box.:8490", names, 8490));
    EXPECT_FALSE(host_ok(std::nullopt, names, 8490));

    EXPECT_EQ(tags_path("/p/12/tags?x"), 12);
    EXPECT_EQ(tags_path("/p/0/tags"), std::nullopt);
    EXPECT_EQ(tags_path("/p/-3/tags"), std::nullopt);
    EXPECT_EQ(content_type("a/B.MJS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type("noext"), "application/octet-stream");

    const std::string_view on = R"({"pagesServe":true})", off = R"({"pagesServe":false})";
    EXPECT_TRUE(enabled_from(off, " 1 "));
    EXPECT_FALSE(enabled_from(on, "0"));
    EXPECT_TRUE(enabled_from(on, "yes"));
    EXPECT_FALSE(enabled_from(R"({"pagesServe":"true"})", std::nullopt));
    EXPECT_FALSE(enabled_from("not json", std::nullopt));
    EXPECT_FALSE(enabled_from(std::nullopt, "maybe"));

    EXPECT_EQ(bind_addr({"fd7a:115c:a1e0::1", "100.101.2.3/32"}, 8490)->to_string(), "100.101.2.3:8490");
    EXPECT_EQ(bind_addr({"100.128.0.1", "10.0.0.1", "junk"}, 8490), std::nullopt);
}

TEST_F(PagesHttp, LibraryAndFilesWithRanges) {
    for (std::string_view t : {"/", "/index.html?x=1"}) {
        const auto r = get(t);
        EXPECT_EQ(status(r), "HTTP/1.1 200 OK") << t;
        EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        // A hostile title stays text: its brackets are escaped inside the script.
        EXPECT_EQ(r.find("<script>alert(1)"), std::string::npos);
        EXPECT_NE(r.find("\\u003cscript\\u003ealert(1)"), std::string::npos);
    }
    EXPECT_EQ(get("/p/").substr(0, 22), "HTTP/1.1 404 Not Found");

    const auto whole = get("/p/7/song.mp3");
    EXPECT_EQ(status(whole), "HTTP/1.1 200 OK");
    EXPECT_NE(whole.find("Content-Type: audio/mpeg\r\nContent-Length: 10\r\nX-Content-Type-Options: nosniff\r\n"
                         "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\nConnection: close\r\n"
                         "Accept-Ranges: bytes\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(body(whole), "0123456789");
    EXPECT_EQ(body(get("/p/7/a%20b.png")), "png");

    const auto part = get("/p/7/song.mp3", "Range: bytes=-3\r\n");
    EXPECT_EQ(status(part), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(part.find("Content-Range: bytes 7-9/10\r\n"), std::string::npos);
    EXPECT_EQ(body(part), "789");
    const auto bad = get("/p/7/song.mp3", "Range: bytes=10-\r\n");
    EXPECT_EQ(status(bad), "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_NE(bad.find("Content-Type: text/plain\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(bad.find("Content-Range: bytes */10\r\n"), std::string::npos);
    EXPECT_EQ(status(get("/p/9/e.bin", "Range: bytes=0-\r\n")), "HTTP/1.1 416 Range Not Satisfiable");

    // The same through curl: a ranged download and a HEAD as a player sends them.
    auto curl = [&](std::vector<std::string> args) {
        process::Command c("curl");
        c.add_args({"-s", "-H", "Host: box:" + std::to_string(m_port)});
        c.add_args(args);
        c.arg("http://127.0.0.1:" + std::to_string(m_port) + "/p/7/song.mp3");
        const auto r = process::run(c, "", process::Deadline::after(std::chrono::seconds(20)), 1 << 20);
        return r ? r->stdout_bytes : std::string("curl failed");
    };
    EXPECT_EQ(curl({"-r", "2-4"}), "234");
    EXPECT_NE(curl({"-I"}).find("Content-Length: 10\r\n"), std::string::npos);

    const auto head = get("/p/7/song.mp3", "", "HEAD");
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(body(head), "");
}

TEST_F(PagesHttp, OnlyListedOrCopiedFilesLeave) {
    const std::string ok = "HTTP/1.1 200 OK", gone = "HTTP/1.1 404 Not Found";
    struct Case {
        std::string_view target;
        const std::string& want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"/p/7/unlisted.txt", gone},      // kept as a link: main file and references only
             {"/p/7/../proj/song.mp3", gone},  // normalisation refuses leaving the page
             {"/p/7//etc/passwd", gone},
             {"/p/7/%2e%2e/proj/song.mp3", gone},
             {"/p/7/%252e%252e/song.mp3", gone},  // decoded once only
             {"/p/7/song.mp3%00.png", gone},
             {"/p/7/..%5csong.mp3", gone},
             {"/p/8/more/extra.css", ok},  // a copy serves its ordinary files
             {"/p/8/.env.local", gone},
             {"/p/8/id_rsa", gone},
             {"/p/8/node_modules/x.js", gone},
             {"/p/8/link.txt", gone},
             {"/p/99/index.html", gone},
             {"/p/x/index.html", gone},
             {"/elsewhere", gone}})
        EXPECT_EQ(status(get(c.target)), c.want) << c.target;
    EXPECT_EQ(body(get("/p/8/more/extra.css")), "css");

    // A listed reference replaced by a link to a key is not handed out.
    put(m_home.path() / "keys/.ssh/id_ed25519", "KEY");
    fs::remove(m_home.path() / "proj/song.mp3");
    fs::create_symlink(m_home.path() / "keys/.ssh/id_ed25519", m_home.path() / "proj/song.mp3");
    EXPECT_EQ(status(get("/p/7/song.mp3")), gone);
}

TEST_F(PagesHttp, HostMethodAndPeerChecks) {
    EXPECT_EQ(status(ask("PUT / HTTP/1.1\r\nHost: other\r\n\r\n")), "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(status(ask("GET / HTTP/1.1\r\nHost: box:1\r\n\r\n")), "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(status(ask("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 421 Misdirected Request");
    EXPECT_EQ(status(ask("GET / HTTP/1.1\r\nHost: BOX.TAIL1.TS.NET.\r\n\r\n")), "HTTP/1.1 200 OK");
    const auto lower = get("/", "", "get");
    EXPECT_EQ(status(lower), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(body(lower), "GET, or POST to /p/<id>/tags\n");
    EXPECT_EQ(ask("GET\r\n\r\n"), "");  // no target: closed unanswered

    m_allow = false;
    const auto refused = get("/");
    EXPECT_EQ(status(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body(refused), "this page is for the owner's tailnet only\n");
}

TEST_F(PagesHttp, TagsArePostedFromThePageOnly) {
    const std::string host = "box:" + std::to_string(m_port);
    auto post = [&](std::string_view origin, std::string_view type, std::string_view body_text,
                    std::optional<size_t> length = std::nullopt) {
        return ask("POST /p/7/tags HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + std::string(origin) +
                   "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                   std::to_string(length.value_or(body_text.size())) + "\r\n\r\n" + std::string(body_text));
    };
    const std::string origin = "http://" + host;
    EXPECT_EQ(body(post("http://evil.example", "text/plain", "a")), "tags can only be changed from this page\n");
    EXPECT_EQ(status(post(origin, "application/json", "a")), "HTTP/1.1 415 Unsupported Media Type");
    EXPECT_EQ(status(post(origin, "text/plain", "", 4097)), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(post(origin, "text/plain", "abc", 10), "");  // a body that never arrives whole gets no answer
    EXPECT_EQ(body(post(origin, "text/plain", "A")), "a tag uses only a-z, 0-9 and -\n");
    EXPECT_EQ(body(post(origin, "text/plain", "a,b,c,d,e,f,g,h,i,j,k,l,m")), "at most 12 tags on one page\n");
    EXPECT_EQ(body(post(origin, "text/plain", "\xff")), "not UTF-8\n");
    EXPECT_EQ(body(ask("POST /p/55/tags HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                       "\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\na")),
              "no such page\n");
    EXPECT_EQ(body(post("HTTP://BOX:" + std::to_string(m_port), "Text/Plain;charset=UTF-8", "decide, later")), "saved\n");
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_pages[7].tags, (std::vector<std::string>{"decide", "later"}));
}

TEST_F(PagesHttp, SixteenPlacesAndSlowClientsLeaveThem) {
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) held.push_back(connect_to(m_port));
    std::this_thread::sleep_for(300ms);  // all sixteen accepted and waiting for their request
    const int extra = connect_to(m_port);
    EXPECT_EQ(read_all(extra), "");  // the seventeenth is closed unanswered
    ::close(extra);
    // A client trickling a byte at a time is cut at the request deadline, not kept for good.
    const int slow = held[0];
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    for (char c : std::string("GET / HTTP/1.1\r\nHost: box\r\n")) {
        if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(150ms);
        pollfd p{slow, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;  // closed on us
    }
    got = read_all(slow);
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (int fd : held) ::close(fd);
    std::this_thread::sleep_for(2s);  // the held ones reach their deadline
    EXPECT_EQ(status(get("/")), "HTTP/1.1 200 OK");
}

TEST_F(PagesHttp, SwitchedOffTheLoopEndsAndThePortCloses) {
    m_on = false;
    m_server.join();
    EXPECT_LT(connect_to(m_port), 0);
}

// The library page as the owner's phone sees it: served by this server,
// rendered by headless Chromium (driven by the pinned playwright-core), a
// hostile title kept as text, the search narrowing the tiles, and a tag added
// in the dialog posted back and stored.
TEST_F(PagesHttp, LibraryPageWorksInABrowser) {
    const char* chromium = "/usr/bin/chromium";
    if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (Debian package: chromium)";
    const passwd* pw = ::getpwuid(::getuid());
    const fs::path playwright = fs::path(pw ? pw->pw_dir : "/root") / ".cache/brek/src/playwright-core@1.66.0";
    if (!fs::exists(playwright / "index.js")) GTEST_SKIP() << "playwright-core is not fetched (scripts/fetch-sources)";
    {
        std::lock_guard lock(m_mutex);
        m_pages[7].at = 1700000300;
        m_pages[8].at = 1700000200;
        m_pages[9].at = 1700000100;
    }
    const fs::path script = m_home.path() / "drive.js";
    std::ofstream(script) << R"JS(
const { chromium } = require(process.env.PW);
(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const page = await browser.newPage();
  const out = { alerted: false };
  page.on('dialog', (d) => { out.alerted = true; d.dismiss(); });
  await page.goto(process.env.URL);
  out.count = await page.textContent('#count');
  out.titles = await page.$$eval('.tile .t', (els) => els.map((e) => e.textContent));
  out.injected = await page.$$eval('main script, main b', (els) => els.length);
  await page.fill('#q', 'kind:file');
  out.filtered = await page.textContent('#count');
  await page.fill('#q', '');
  await page.click('.tile[data-id="7"]');
  await page.fill('#newtag', '#Decide Now!');
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/p/7/tags')),
    page.click('#addtag button'),
  ]);
  out.status = response.status();
  out.tags = await page.$$eval('dialog .tag', (els) => els.map((e) => e.textContent));
  console.log(JSON.stringify(out));
  await browser.close();
})().catch((e) => { console.error(String(e)); process.exit(1); });
)JS";
    process::Command node("node");
    node.arg(script.string())
        .env("PW", (playwright / "index.js").string())
        .env("CHROMIUM", chromium)
        .env("URL", "http://127.0.0.1:" + std::to_string(m_port) + "/");
    const auto run = process::run(node, "", process::Deadline::after(std::chrono::seconds(90)), 1 << 20);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_TRUE(run->success()) << run->stderr_bytes;
    const auto out = nlohmann::json::parse(run->stdout_bytes);
    EXPECT_EQ(out["count"], "3 of 3 pages, newest first");
    EXPECT_EQ(out["titles"][0], "<script>alert(1)</script>");
    EXPECT_EQ(out["injected"], 0);
    EXPECT_EQ(out["alerted"], false);
    EXPECT_EQ(out["filtered"], "1 of 3 pages, newest first");
    EXPECT_EQ(out["status"], 200);
    EXPECT_EQ(out["tags"], nlohmann::json::parse(R"(["#decide-now"])"));
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_pages[7].tags, std::vector<std::string>{"decide-now"});
}
