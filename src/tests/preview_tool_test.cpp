// The file preview and document tools with a stand-in for the application's
// preview: what the application is asked, how its replies read, the pages
// library they keep, the size limits of fetched files, and documents cut to
// whole characters.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/caller_file.h"
#include "mcp_handler/preview.h"
#include "pages/pages.h"
#include "registry_fixture.h"
#include "session_log/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace brek;
using nlohmann::json;
namespace fs = std::filesystem;
using session_tools::Caller;

namespace {

std::vector<std::pair<std::string, std::string>> s_calls;
std::string s_reply = "opened";
char* preview(const char* action, const char* argument) {
    s_calls.emplace_back(action, argument);
    return ::strdup(s_reply.c_str());
}

int s_conversions = 0;

class PreviewTool : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        s_calls.clear();
        s_reply = "opened";
        s_conversions = 0;
        mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, &preview);
        mcp_handler::DOCUMENT_CONVERTER.set([](const fs::path& path) -> Result<std::string> {
            ++s_conversions;
            auto bytes = paths::read_file(path);
            if (!bytes) return fail("unreadable");
            return *bytes;
        });
        auto id = session_log::insert_tmux_session("api-1", "local", std::string("api"), std::string("/srv/api"));
        ASSERT_TRUE(id);
        m_caller = Caller::session(*id);
    }
    void TearDown() override {
        mcp_handler::detail::wait_for_page_records();
        mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, nullptr);
        mcp_handler::DOCUMENT_CONVERTER.set({});
        RegistryTest::TearDown();
    }
    fs::path put(const std::string& relative, const std::string& bytes) {
        const fs::path p = m_dir / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path sized(const std::string& relative, uint64_t size) {
        const fs::path p = put(relative, "");
        fs::resize_file(p, size);
        return p;
    }
    std::string preview_call(const json& arguments) {
        auto r = mcp_handler::tool_file_preview(arguments, m_caller);
        return r ? *r : "refused: " + r.error().message;
    }
    std::string document(const json& arguments) {
        auto r = mcp_handler::tool_document(arguments, m_caller);
        return r ? *r : "refused: " + r.error().message;
    }
    // The library once the background recording has run.
    std::vector<pages_core::Entry> library(size_t at_least) {
        for (int i = 0; i < 200; ++i) {
            auto all = pages::all();
            if (all.size() >= at_least) return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pages::all();
    }
    Caller m_caller;
};

}  // namespace

TEST_F(PreviewTool, OpeningAskesTheApplicationAndKeepsThePage) {
    const fs::path page = put("site/index.html", "<html><title>Launch plan</title><h1>Plan</h1></html>");
    EXPECT_EQ(preview_call({{"action", "open"}, {"path", "~/site/index.html"}, {"goal", "G-7"}, {"about", "the plan"}}),
              "opened");
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].first, "file_preview_open");
    const json opened = {{"path", page.string()}, {"source_path", "~/site/index.html"}};
    EXPECT_EQ(s_calls[0].second, "api-1\n" + opened.dump());
    auto pages = library(1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].agent, "api-1");
    EXPECT_EQ(pages[0].project, "api");
    EXPECT_EQ(pages[0].goal, 7);
    EXPECT_EQ(pages[0].about, "the plan");

    // The page listed, and opened again by its id given as text.
    const json listed = json::parse(preview_call({{"action", "pages"}, {"limit", 0}}));
    EXPECT_EQ(listed["note"], "newest first; open one with action page_open and its id");
    ASSERT_EQ(listed["pages"].size(), 1u);
    const int64_t id = listed["pages"][0]["id"];
    EXPECT_EQ(preview_call({{"action", "page_open"}, {"id", " " + std::to_string(id) + " "}}), "opened");
    EXPECT_EQ(preview_call({{"action", "page_open"}, {"id", "x"}}), "refused: missing 'id' (from action pages)");
    EXPECT_EQ(preview_call({{"action", "page_open"}, {"id", 99999}}), "refused: no page 99999");
    const auto entry = *pages::get(id);
    fs::remove(fs::path(entry.base_dir) / entry.main_file);
    EXPECT_EQ(preview_call({{"action", "page_open"}, {"id", id}}),
              "refused: page " + std::to_string(id) + "'s file is gone: " +
                  (fs::path(entry.base_dir) / entry.main_file).string());
}

TEST_F(PreviewTool, RepliesRefusalsAndSteering) {
    put("notes.md", "# Notes");
    const struct {
        std::string reply;
        std::string answer;
    } replies[] = {
        {"error:   no window ", "refused: no window"},
        {"error:", "refused: "},
        {"Error: shown anyway", "Error: shown anyway"},
    };
    for (const auto& r : replies) {
        s_reply = r.reply;
        EXPECT_EQ(preview_call({{"action", "open"}, {"path", "~/notes.md"}}), r.answer) << r.reply;
    }
    s_reply = "";
    s_calls.clear();
    EXPECT_EQ(preview_call({{"action", "scroll"}, {"direction", "up"}, {"pixels", 300}}), "ok");
    EXPECT_EQ(preview_call({{"action", "scroll"}, {"direction", "down"}, {"pixels", "many"}}), "ok");
    EXPECT_EQ(preview_call({{"action", "scroll"}, {"direction", "up"}, {"pixels", INT64_MIN}}), "ok");
    s_reply = "/home/x/notes.md";
    EXPECT_EQ(preview_call({{"action", "get_path"}}), "/home/x/notes.md");
    EXPECT_EQ(s_calls, (std::vector<std::pair<std::string, std::string>>{{"file_preview_scroll", "api-1\n-300"},
                                                                           {"file_preview_scroll", "api-1\n500"},
                                                                           {"file_preview_scroll", "api-1\n9223372036854775808"},
                                                                           {"file_preview_get_path", "api-1"}}));
    const struct {
        json arguments;
        std::string answer;
    } refused[] = {
        {json::object(), "refused: missing 'action'"},
        {{{"action", "Open"}}, "refused: Unknown file_preview action: Open"},
        {{{"action", "open"}}, "refused: missing 'path' for open action"},
        {{{"action", "keep"}}, "refused: missing 'path' for keep"},
        {{{"action", "scroll"}}, "refused: missing 'direction' for scroll"},
        {{{"action", "open"}, {"path", "~/.ssh/id_ed25519"}}, "refused: refusing to read under '.ssh' (credential store)"},
        {{{"action", "open"}, {"path", "/etc/passwd"}},
         "refused: /etc/passwd is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)"},
    };
    put(".ssh/id_ed25519", "key");
    for (const auto& c : refused) EXPECT_EQ(preview_call(c.arguments), c.answer) << c.arguments.dump();
    mcp_handler::register_callback(mcp_handler::WEB_PREVIEW_FN, nullptr);
    EXPECT_EQ(preview_call({{"action", "open"}, {"path", "~/notes.md"}}),
              "refused: web preview not available (callback not registered)");
    // Only the open the application took was recorded.
    const auto kept = library(1);
    ASSERT_EQ(kept.size(), 1u);
}

TEST_F(PreviewTool, KeepRecordsWithoutShowing) {
    put("report.md", "# Quarterly report\n\nAll good.");
    const json kept = json::parse(preview_call({{"action", "keep"}, {"path", "~/report.md"}}));
    EXPECT_EQ(kept["kept"]["title"], "Quarterly report");
    EXPECT_EQ(kept["kept"]["agent"], "api-1");
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(PreviewTool, FilesMustBeRegularAndWithinTheirLimit) {
    sized("big.pdf", 30u << 20);
    sized("edge.png", 26'214'400);
    sized("film.mov", 1u << 20);
    fs::create_directories(m_dir / "folder");
    const std::string home = m_dir.string();
    EXPECT_EQ(document({{"path", "~/big.pdf"}}),
              "refused: cannot preview '~/big.pdf': 31457280 bytes exceeds the 25 MB limit");
    EXPECT_EQ(s_conversions, 0);
    EXPECT_TRUE(mcp_handler::ensure_previewable_file(m_dir / "edge.png", "edge.png"));
    EXPECT_TRUE(mcp_handler::ensure_previewable_file(m_dir / "film.mov", "film.mov"));
    EXPECT_EQ(mcp_handler::ensure_previewable_file(m_dir / "folder", "~/folder").error().message,
              "cannot preview '~/folder': not a regular file");
    EXPECT_EQ(mcp_handler::preview_limit("/x/clip.MOV"), std::make_pair(uint64_t(2'147'483'648ull), std::string("2 GB")));
    EXPECT_EQ(mcp_handler::preview_limit("/x/noext"), std::make_pair(uint64_t(26'214'400ull), std::string("25 MB")));
    EXPECT_EQ(mcp_handler::preview_temp_path::safe_component("Résumé final.html"), "R_sum__final.html");
    EXPECT_EQ(mcp_handler::preview_temp_path::safe_component(""), "file");
    // Another machine's path must name a machine this computer knows.
    EXPECT_EQ(document({{"path", "/tmp/x.pdf"}, {"machine_id", "dev-box"}}), "refused: unknown machine 'dev-box'");
}

TEST_F(PreviewTool, DocumentsAreCutToWholeCharacters) {
    std::string exact(200000, 'd');
    put("exact.csv", exact);
    EXPECT_EQ(document({{"path", "~/exact.csv"}}), exact);
    std::string emoji;
    for (int i = 0; i < 1500; ++i) emoji += "😀";
    put("faces.txt", emoji);
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "😀";
    EXPECT_EQ(document({{"path", "~/faces.txt"}, {"max_chars", 10}}),
              expected + "\n\n[Document truncated by Brek: showing 1000 of 1500 characters. Increase max_chars to read "
                         "more.]");
    EXPECT_EQ(document({{"path", "~/faces.txt"}, {"max_chars", 5000000}}), emoji);
    EXPECT_EQ(document({{"path", 3}}), "refused: missing 'path'");
    mcp_handler::DOCUMENT_CONVERTER.set([](const fs::path&) -> Result<std::string> { return fail("encrypted PDF"); });
    EXPECT_EQ(document({{"path", "~/exact.csv"}}),
              "refused: could not convert '" + (m_dir / "exact.csv").string() + "': encrypted PDF");
}
