#include "markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brek {
namespace {

std::vector<std::string> ids(const markdown::Rendered& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headings) out.push_back(h.id);
    return out;
}

std::string plain_cmark(const std::string& md) {
    char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_SMART | CMARK_OPT_UNSAFE);
    std::string out(html);
    std::free(html);
    return out;
}

TEST(Markdown, HeadingIdsAreSlugsMadeUnique) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ids(markdown::render("# Intro\n## Intro\n### Intro")), (V{"intro", "intro-1", "intro-2"}));
    EXPECT_EQ(ids(markdown::render("# ?!\n# ?!")), (V{"section", "section-1"}));
    EXPECT_EQ(markdown::slug("\xC3\x9C" "ber uns \xE2\x80\x94 Team_A"), "\xC3\xBC" "ber-uns--team-a");
    EXPECT_EQ(ids(markdown::render("# Q {#faq}\n# Again {#faq}")), (V{"faq", "faq-1"}));
    const auto code = markdown::render("## `init()` and more");
    ASSERT_EQ(code.headings.size(), 1u);
    EXPECT_EQ(code.headings[0].text, "init() and more");
    EXPECT_EQ(code.headings[0].id, "init-and-more");
    EXPECT_EQ(code.headings[0].level, 2);
    EXPECT_EQ(code.html, "<h2 id=\"init-and-more\"><code>init()</code> and more</h2>\n");
    const auto attrs = markdown::render("# Title {#intro .wide .dark data-x=1}");
    EXPECT_EQ(attrs.html, "<h1 id=\"intro\" class=\"wide dark\" data-x=\"1\">Title</h1>\n");
    EXPECT_EQ(attrs.headings[0].text, "Title");
}

TEST(Markdown, MermaidBlocksBecomeDiagrams) {
    const auto r = markdown::render("```Mermaid\ngraph TD; A-->B & \"C\"<x>\n```\n");
    EXPECT_TRUE(r.has_mermaid);
    EXPECT_EQ(r.html, "<pre class=\"mermaid\">graph TD; A--&gt;B &amp; &quot;C&quot;&lt;x&gt;\n</pre>\n");
    const auto other = markdown::render("```mermaid title=x\ngraph\n```\n");
    EXPECT_FALSE(other.has_mermaid);
    EXPECT_NE(other.html.find("<pre><code class=\"language-mermaid\">"), std::string::npos);
}

TEST(Markdown, AlertsGetTheirClass) {
    const auto r = markdown::render("> [!WARNING]\n> Mind the gap.\n\n> plain");
    EXPECT_EQ(r.html, "<blockquote class=\"markdown-alert-warning\">\n<p>Mind the gap.</p>\n</blockquote>\n"
                      "<blockquote>\n<p>plain</p>\n</blockquote>\n");
}

TEST(Markdown, ExtensionsAndPlainCommonMarkAgree) {
    for (const std::string md : {"Hello *world* and `code`.\n", "- a\n- b\n\n1. x\n", "    indented\n",
                                 "\"Smart\" -- quotes...\n", "[link](http://e.com \"t\")\n", "a  \nb\n"})
        EXPECT_EQ(markdown::render(md).html, plain_cmark(md)) << md;
    const auto gfm = markdown::render("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n\nNote[^1].\n\n[^1]: Foot.\n");
    EXPECT_NE(gfm.html.find("<table>"), std::string::npos);
    EXPECT_NE(gfm.html.find("<del>gone</del>"), std::string::npos);
    EXPECT_NE(gfm.html.find("checkbox"), std::string::npos);
    EXPECT_NE(gfm.html.find("footnote"), std::string::npos);
    const auto empty = markdown::render("");
    EXPECT_EQ(empty.html, "");
    EXPECT_TRUE(empty.headings.empty());
    EXPECT_EQ(markdown::render_json("# Hi"),
              R"({"has_mermaid":false,"headings":[{"id":"hi","level":1,"text":"Hi"}],"html":"<h1 id=\"hi\">Hi</h1>\n"})");
}

TEST(Markdown, RawHtmlCannotRunScript) {
    struct Case {
        std::string md, absent, present;
    };
    const std::vector<Case> cases{
        {"<script>alert(1)</script>\n", "<script>", "&lt;script>"},
        {"<img src=x onerror=\"alert(1)\" alt=\"a\">\n", "onerror", "alt=\"a\""},
        {"<a href=\"javascript:alert(1)\">x</a>\n", "javascript", "<a>x</a>"},
        {"<a href=\"&#106;avascript:alert(1)\" title=t>x</a>\n", "avascript", "title=t"},
        {"<p ONCLICK='x()' class=\"k\">hi</p>\n", "ONCLICK", "class=\"k\""},
        {"[x](javascript:alert(1)) ![i](VBScript:msgbox)\n", "script:", "<a href=\"\">x</a>"},
        {"<b>bold</b> <em>ok</em>\n", "&lt;b", "<b>bold</b>"},
        {"<iframe src=\"https://e.com\"></iframe>\n", "<iframe", "&lt;iframe"},
    };
    for (const auto& c : cases) {
        const auto html = markdown::render(c.md).html;
        EXPECT_EQ(html.find(c.absent), std::string::npos) << c.md << " -> " << html;
        EXPECT_NE(html.find(c.present), std::string::npos) << c.md << " -> " << html;
    }
    // Explicit ids, classes and attributes are escaped, never markup.
    const auto h = markdown::render("# T {#\"><b>}");
    EXPECT_EQ(h.html.find("<b>"), std::string::npos) << h.html;
    EXPECT_EQ(h.headings.size(), 1u);
    const auto attr = markdown::render("# T {.a&b<c onclick=x href=javascript:y title=ok}");
    EXPECT_EQ(attr.html, "<h1 id=\"t\" class=\"a&amp;b&lt;c\" title=\"ok\">T</h1>\n");
}

// cmark-gfm alone with the renderer's extensions and options: what our passes must leave as it is.
std::string same_extensions_cmark(const std::string& md) {
    cmark_gfm_core_extensions_ensure_registered();
    const int options = CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;
    cmark_parser* parser = cmark_parser_new(options);
    for (const char* name : {"table", "strikethrough", "tasklist", "tagfilter"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, md.data(), md.size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
    std::string out(html);
    std::free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
    return out;
}

std::string tabs(std::string s) {
    for (size_t at; (at = s.find("\u2192")) != std::string::npos;) s.replace(at, 3, "\t");
    return s;
}

// The examples of the CommonMark specification: the Markdown of each, its tabs written as arrows.
std::vector<std::string> spec_examples() {
    std::ifstream in(BREK_COMMONMARK_SPEC);
    std::vector<std::string> out;
    std::string line, md;
    enum { Outside, Markdown, Html } state = Outside;
    while (std::getline(in, line)) {
        if (state == Outside && line.starts_with("````````````````````````````````") && line.ends_with(" example")) {
            state = Markdown;
            md.clear();
        } else if (state == Markdown && line == ".") {
            out.push_back(tabs(md));
            state = Html;
        } else if (state == Markdown) {
            md += line + "\n";
        } else if (state == Html && line.starts_with("````````````````````````````````")) {
            state = Outside;
        }
    }
    return out;
}

TEST(Markdown, CommonMarkExamplesWithoutHeadingsMatchCmarkGfm) {
    const auto examples = spec_examples();
    ASSERT_GT(examples.size(), 600u) << BREK_COMMONMARK_SPEC;
    size_t compared = 0;
    for (const auto& md : examples) {
        const auto ours = markdown::render(md);
        // Headings and alerts are ours to change, and so are script links and handlers.
        if (!ours.headings.empty() || md.find("[!") != std::string::npos) continue;
        if (md.find("script:") != std::string::npos || md.find(" on") != std::string::npos) continue;
        EXPECT_EQ(ours.html, same_extensions_cmark(md)) << md;
        ++compared;
    }
    EXPECT_GT(compared, 500u);
}

TEST(Markdown, HugeAndDeepInputsRender) {
    const std::string line(10 * 1024 * 1024, 'a');
    EXPECT_EQ(markdown::render(line).html.size(), line.size() + 8);  // <p>…</p>\n
    const std::string deep = std::string(10000, '>') + " x\n";
    const auto r = markdown::render(deep);
    EXPECT_NE(r.html.find("<p>x</p>"), std::string::npos);
    const auto bad = nlohmann::json::parse(markdown::render_json("# caf\xC3\n\xFF"));
    EXPECT_EQ(bad["headings"].size(), 1u);
}

}  // namespace
}  // namespace brek
