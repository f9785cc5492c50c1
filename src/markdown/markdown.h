#pragma once
// Markdown to HTML for the application's web views: GitHub-flavoured
// Markdown with heading ids (and explicit ids, classes and attributes),
// alert block quotes and Mermaid diagram blocks. Raw HTML keeps harmless
// tags but can run no script.

#include <string>
#include <string_view>
#include <vector>

namespace brek::markdown {

struct Heading {
    std::string id;
    std::string text;
    int level = 1;
};

struct Rendered {
    std::string html;
    std::vector<Heading> headings;
    bool has_mermaid = false;
};

Rendered render(std::string_view markdown);
// {"has_mermaid":…,"headings":[{"id":…,"level":…,"text":…}],"html":…}
std::string render_json(std::string_view markdown);

// The id a heading text gets before it is made unique.
std::string slug(std::string_view text);
// Raw HTML with event-handler attributes and script links removed.
std::string sanitize_html(std::string_view html);
bool is_script_url(std::string_view url);

}  // namespace brek::markdown
