// The web and browser tools through the tool server, with stand-ins for the
// application's web agent and web preview: what each is asked, how their
// replies read, callers from another machine, and pages that are files of
// this computer.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "registry_fixture.h"
#include "session_log/records.h"
#include "tests/support/tool_calls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<std::string, std::string>> s_agent_calls;
std::vector<std::pair<std::string, std::string>> s_preview_calls;
std::string s_agent_answer = R"({"ok":true})";
std::optional<std::string> s_preview_reply;

char* web_agent(const char* action, const char* payload) {
    s_agent_calls.emplace_back(action, payload);
    return ::strdup(s_agent_answer.c_str());
}
char* web_preview(const char* action, const char* argument) {
    s_preview_calls.emplace_back(action, argument);
    return s_preview_reply ? ::strdup(s_preview_reply->c_str()) : nullptr;
}

class WebTools : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_SESSION_ID");
        s_agent_calls.clear();
        s_preview_calls.clear();
        s_agent_answer = R"({"ok":true})";
        s_preview_reply = "done";
        mcp_handler::register_callback(mcp_handler::WEB_AGENT_FN, &web_agent);
        mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, &web_preview);
        auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
        ASSERT_TRUE(id);
        m_agent = *id;
        m_home = fs::canonical(m_dir);
    }
    void TearDown() override {
        mcp_handler::register_callback(mcp_handler::WEB_AGENT_FN, nullptr);
        mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, nullptr);
        RegistryTest::TearDown();
    }
    // A call from the agent's own pane, proven by its front door.
    std::pair<bool, std::string> call(const std::string& name, json arguments, bool proven = true) {
        if (proven) arguments["from_session_id"] = m_agent;
        const auto answer = brek::testing::door_call(name, arguments, proven);
        return {!answer.error, answer.text};
    }
    std::pair<bool, std::string> browser(json arguments) { return call("brek_browser", std::move(arguments)); }
    std::string relayed(const std::string& name) {
        const auto answer =
            brek::testing::relayed_call(name, {{"action", "navigate"}, {"url", "https://a.test"}}, "studio");
        EXPECT_TRUE(answer.error);
        return answer.text;
    }
    fs::path put(const std::string& relative, const std::string& bytes = "<html></html>") {
        const fs::path p = m_dir / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    int64_t m_agent = 0;
    fs::path m_home;
};

using Calls = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(WebTools, WebForwardsTheCallLessTheCallersIdentity) {
    auto [ok, text] = call("web", {{"action", "click"},
                                   {"ref", "e12"},
                                   {"url", "https://shop.test/cart"},
                                   {"fields", {{{"ref", "e1"}, {"value", "x"}}}},
                                   {"from_session", "api-1"},
                                   {"owner_ref", "mini/api-1"},
                                   {"origin_machine", ""}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "{\n  \"ok\": true\n}");
    EXPECT_EQ(
        s_agent_calls,
        (Calls{{"click", R"({"fields":[{"ref":"e1","value":"x"}],"ref":"e12","url":"https://shop.test/cart"})"}}));

    // The web agent's own actions are its business; its answers come back as it gave them.
    s_agent_answer = R"({"error":"no such ref"})";
    EXPECT_EQ(call("brek_web", {{"action", "Teleport"}}), std::make_pair(false, std::string("web: no such ref")));
    EXPECT_EQ(s_agent_calls.back(), std::make_pair(std::string("Teleport"), std::string("{}")));
    EXPECT_EQ(call("web", {{"action", 3}}), std::make_pair(false, std::string("missing 'action'")));
    mcp_handler::register_callback(mcp_handler::WEB_AGENT_FN, nullptr);
    EXPECT_EQ(call("web", {{"action", "tabs"}}),
              std::make_pair(false, std::string("web not available (callback not registered — is the app running?)")));
}

TEST_F(WebTools, BrowserActionsAndWhatThePreviewIsAsked) {
    const struct {
        json arguments;
        std::string action;
        std::string argument;
        std::string answer;
    } cases[] = {
        {{{"action", "navigate"}, {"url", "https://docs.test/a?b=1"}},
         "navigate",
         "api-1\nhttps://docs.test/a?b=1",
         "done"},
        {{{"action", "back"}}, "back", "api-1", "Navigated back"},
        {{{"action", "forward"}}, "forward", "api-1", "Navigated forward"},
        {{{"action", "reload"}}, "reload", "api-1", "Reloaded web preview"},
        {{{"action", "scroll"}, {"direction", "up"}}, "scroll", "api-1\n-500", "Scrolled up by 500 pixels"},
        {{{"action", "scroll"}, {"direction", "down"}, {"pixels", 250}},
         "scroll",
         "api-1\n250",
         "Scrolled down by 250 pixels"},
        {{{"action", "scroll"}, {"direction", "up"}, {"pixels", -40}},
         "scroll",
         "api-1\n40",
         "Scrolled up by -40 pixels"},
        {{{"action", "scroll"}, {"direction", "down"}, {"pixels", 2.5}},
         "scroll",
         "api-1\n500",
         "Scrolled down by 500 pixels"},
        {{{"action", "scroll"}, {"direction", "down"}, {"pixels", "300"}},
         "scroll",
         "api-1\n500",
         "Scrolled down by 500 pixels"},
        {{{"action", "scroll"}, {"direction", "down"}, {"pixels", uint64_t(INT64_MAX) + 1}},
         "scroll",
         "api-1\n500",
         "Scrolled down by 500 pixels"},
        // The most negative amount, turned around, still reaches the preview whole.
        {{{"action", "scroll"}, {"direction", "up"}, {"pixels", INT64_MIN}},
         "scroll",
         "api-1\n9223372036854775808",
         "Scrolled up by -9223372036854775808 pixels"},
        {{{"action", "get_url"}}, "get_url", "api-1", "done"},
        {{{"action", "get_text"}}, "get_text", "api-1", "done"},
        {{{"action", "screenshot"}}, "screenshot", "api-1", "done"},
        {{{"action", "execute_js"}, {"script", "document.title\n"}}, "execute_js", "api-1\ndocument.title\n", "done"},
    };
    for (const auto& c : cases) {
        s_preview_calls.clear();
        EXPECT_EQ(browser(c.arguments), std::make_pair(true, c.answer)) << c.arguments.dump();
        EXPECT_EQ(s_preview_calls, (Calls{{c.action, c.argument}})) << c.arguments.dump();
    }
    // The caller's own session wins over a name in the arguments; without a proven caller the name is used.
    s_preview_calls.clear();
    browser({{"action", "get_url"}, {"session", "other"}});
    call("browser", {{"action", "get_url"}, {"session", "other"}}, false);
    EXPECT_EQ(s_preview_calls, (Calls{{"get_url", "api-1"}, {"get_url", "other"}}));
}

TEST_F(WebTools, BrowserRepliesAndRefusals) {
    // "error:" fails the actions that check the reply, and is plain text for those that read it.
    s_preview_reply = "error:  page gone ";
    EXPECT_EQ(browser({{"action", "navigate"}, {"url", "https://a.test"}}),
              std::make_pair(false, std::string("page gone")));
    EXPECT_EQ(browser({{"action", "back"}}), std::make_pair(false, std::string("page gone")));
    EXPECT_EQ(browser({{"action", "scroll"}, {"direction", "down"}}), std::make_pair(false, std::string("page gone")));
    EXPECT_EQ(browser({{"action", "get_url"}}), std::make_pair(true, std::string("error:  page gone ")));
    EXPECT_EQ(browser({{"action", "execute_js"}, {"script", "1"}}),
              std::make_pair(true, std::string("error:  page gone ")));
    s_preview_reply.reset();
    EXPECT_EQ(browser({{"action", "navigate"}, {"url", "https://a.test"}}), std::make_pair(true, std::string("ok")));

    s_preview_calls.clear();
    const struct {
        json arguments;
        std::string refusal;
    } refused[] = {
        {json::object(), "missing 'action'"},
        {{{"action", "Navigate"}}, "Unknown browser action: Navigate"},
        {{{"action", "navigate"}, {"url", 5}}, "missing 'url' for navigate action"},
        {{{"action", "scroll"}}, "missing 'direction' for scroll"},
        {{{"action", "scroll"}, {"direction", "left"}}, "invalid direction 'left'"},
        {{{"action", "execute_js"}}, "missing 'script' for execute_js"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(browser(c.arguments), std::make_pair(false, c.refusal)) << c.arguments.dump();
    EXPECT_TRUE(s_preview_calls.empty());

    // A proven id without a session here names no preview, whatever the action.
    const auto stray = brek::testing::door_call("browser", {{"action", "Bogus"}, {"from_session_id", 999}}, true);
    EXPECT_TRUE(stray.error);
    EXPECT_TRUE(stray.text.starts_with("from_session_id 999 is not a session on this Mac")) << stray.text;

    mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, nullptr);
    EXPECT_EQ(browser({{"action", "reload"}}),
              std::make_pair(false, std::string("web preview not available (callback not registered)")));
}

TEST_F(WebTools, NeitherToolServesACallerOnAnotherMachine) {
    EXPECT_EQ(relayed("web"),
              "web: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    EXPECT_EQ(relayed("brek_browser"),
              "browser: refused for a caller on 'studio' — Mac and browser control are only for agents on this Mac");
    EXPECT_TRUE(s_agent_calls.empty());
    EXPECT_TRUE(s_preview_calls.empty());
}

TEST_F(WebTools, APageThatIsALocalFileMustPassThePathCheck) {
    put("site/a b.html");
    put(".ssh/known_hosts", "secret");
    fs::create_symlink("/etc/passwd", m_dir / "site" / "passwd.html");
    fs::create_symlink(m_dir / "site" / "a b.html", m_dir / "latest.html");
    const std::string page = "file://" + m_home.string() + "/site/a%20b.html";
    const struct {
        std::string url;
        std::string sent;  // empty: refused
    } cases[] = {
        {"file://" + m_home.string() + "/site/a%20b.html#top", page + "#top"},
        {"FILE://localhost" + m_home.string() + "/site/a%20b.html", page},
        {"  file:" + m_home.string() + "/site/a b.html?x=1", page + "?x=1"},
        {"~/latest.html", page},  // a link opens what it points at
        {"view-source:file://" + m_home.string() + "/site/a%20b.html", "view-source:" + page},
        {"https://a.test/file:///etc/passwd", "https://a.test/file:///etc/passwd"},
        {"file:///etc/passwd", ""},
        {"fi\tle:///etc/passwd", ""},
        {"view-source: file:///etc/shadow", ""},
        {"/etc/passwd", ""},
        {"file://" + m_home.string() + "/site/passwd.html", ""},
        {"file://" + m_home.string() + "/.ssh/known_hosts", ""},
        {"file://" + m_home.string() + "/%2essh/known_hosts", ""},
        {"file://fileserver/share/a.html", ""},
        {"file://" + m_home.string() + "/a%00.html", ""},
        {"~/missing.html", ""},
    };
    for (const auto& c : cases) {
        for (const std::string tool : {"browser", "web"}) {
            s_preview_calls.clear();
            s_agent_calls.clear();
            auto [ok, text] = call(tool, {{"action", "navigate"}, {"url", c.url}});
            const auto& calls = tool == "web" ? s_agent_calls : s_preview_calls;
            if (c.sent.empty()) {
                EXPECT_FALSE(ok) << tool << " " << c.url;
                EXPECT_TRUE(text.starts_with(tool + ": ")) << text;
                EXPECT_TRUE(calls.empty()) << tool << " " << c.url;
                continue;
            }
            ASSERT_TRUE(ok) << tool << " " << c.url << ": " << text;
            ASSERT_EQ(calls.size(), 1u);
            if (tool == "web")
                EXPECT_EQ(json::parse(calls[0].second)["url"], c.sent);
            else
                EXPECT_EQ(calls[0].second, "api-1\n" + c.sent);
        }
    }
    EXPECT_EQ(call("browser", {{"action", "navigate"}, {"url", "file://nas/x.html"}}).second,
              "browser: only files on this computer can be opened, not on 'nas'");
    EXPECT_EQ(call("browser", {{"action", "navigate"}, {"url", "/etc/passwd"}}).second,
              "browser: /etc/passwd is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)");
    // Only opening a page is checked: the web agent's other actions take their url as given.
    call("web", {{"action", "notes"}, {"url", "file:///etc/passwd"}});
    EXPECT_EQ(s_agent_calls.back(),
              std::make_pair(std::string("notes"), std::string(R"({"url":"file:///etc/passwd"})")));
}
