#include "markdown/markdown.h"

#include "notes/unicode.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace brek::markdown {

namespace {

namespace uni = notes::unicode;

constexpr int kOptions = CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8;

std::string escape_html(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

// Decodes the numeric and a few named character references, enough to see a
// scheme that hides behind them.
std::string decode_entities(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const auto semi = s.find(';', i);
        const auto end = semi == std::string_view::npos ? s.size() : semi;
        const std::string_view ref = s.substr(i + 1, end - i - 1);
        if (ref.starts_with('#') && ref.size() > 1) {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string digits(ref.substr(hex ? 2 : 1));
            char* stop = nullptr;
            const unsigned long v = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
            if (!digits.empty() && stop && *stop == '\0' && v > 0 && v < 0x110000) {
                out += uni::encode(std::u32string(1, char32_t(v)));
                i = semi == std::string_view::npos ? s.size() : semi;
                continue;
            }
        } else if (iequals(ref, "colon")) {
            out += ':';
            i = end;
            continue;
        } else if (iequals(ref, "tab") || iequals(ref, "newline")) {
            i = end;
            continue;
        }
        out += '&';
    }
    return out;
}

cmark_syntax_extension* extension(const char* name) { return cmark_find_syntax_extension(name); }

struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

std::string render_node(cmark_node* node, cmark_llist* extensions) {
    char* html = cmark_render_html(node, kOptions, extensions);
    std::string out(html ? html : "");
    std::free(html);
    return out;
}

void replace_with_html(cmark_node* node, const std::string& html) {
    cmark_node* block = cmark_node_new(CMARK_NODE_HTML_BLOCK);
    cmark_node_set_literal(block, html.c_str());
    cmark_node_replace(node, block);
    cmark_node_free(node);
}

void collect_text(cmark_node* node, std::string& out) {
    cmark_iter* it = cmark_iter_new(node);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        const auto type = cmark_node_get_type(n);
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE)
            if (const char* lit = cmark_node_get_literal(n)) out += lit;
    }
    cmark_iter_free(it);
}

struct Attributes {
    std::optional<std::string> id;
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::string>> pairs;
};

std::string unquote(std::string_view v) {
    for (std::string_view q : {"\"", "'", "\u201C", "\u2018"}) {
        if (!v.starts_with(q)) continue;
        v.remove_prefix(q.size());
        for (std::string_view c : {"\"", "'", "\u201D", "\u2019"})
            if (v.ends_with(c)) {
                v.remove_suffix(c.size());
                break;
            }
        break;
    }
    return std::string(v);
}

std::optional<Attributes> parse_attributes(std::string_view inside) {
    Attributes a;
    bool any = false;
    size_t i = 0;
    while (i < inside.size()) {
        while (i < inside.size() && (inside[i] == ' ' || inside[i] == '\t')) ++i;
        if (i >= inside.size()) break;
        size_t j = i;
        char quote = 0;
        while (j < inside.size() && (quote || (inside[j] != ' ' && inside[j] != '\t'))) {
            if (quote && inside[j] == quote) quote = 0;
            else if (!quote && (inside[j] == '"' || inside[j] == '\'') && j > i && inside[j - 1] == '=') quote = inside[j];
            ++j;
        }
        const std::string_view token = inside.substr(i, j - i);
        if (token.size() > 1 && token[0] == '#') {
            a.id = std::string(token.substr(1));
        } else if (token.size() > 1 && token[0] == '.') {
            a.classes.emplace_back(token.substr(1));
        } else if (const auto eq = token.find('='); eq != std::string_view::npos && eq > 0) {
            a.pairs.emplace_back(std::string(token.substr(0, eq)), unquote(token.substr(eq + 1)));
        } else {
            return std::nullopt;
        }
        any = true;
        i = j;
    }
    if (!any) return std::nullopt;
    return a;
}

// Takes "{#id .class key=value}" off the end of a heading, when it is there.
std::optional<Attributes> take_attributes(cmark_node* heading) {
    std::vector<cmark_node*> tail;
    std::string joined;
    for (cmark_node* n = cmark_node_last_child(heading); n; n = cmark_node_previous(n)) {
        const auto type = cmark_node_get_type(n);
        if (type != CMARK_NODE_TEXT && type != CMARK_NODE_HTML_INLINE) return std::nullopt;
        const std::string lit = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
        joined = lit + joined;
        tail.push_back(n);
        if (type == CMARK_NODE_TEXT && lit.find('{') != std::string::npos) break;
        if (tail.size() > 64) return std::nullopt;
    }
    if (tail.empty()) return std::nullopt;
    cmark_node* first = tail.back();
    if (cmark_node_get_type(first) != CMARK_NODE_TEXT) return std::nullopt;
    const std::string first_lit = cmark_node_get_literal(first);
    const auto open_in_first = first_lit.rfind('{');
    if (open_in_first == std::string::npos) return std::nullopt;
    const std::string_view all = trim_ascii(std::string_view(joined).substr(open_in_first));
    if (!all.ends_with('}') || all.size() < 3) return std::nullopt;
    auto attrs = parse_attributes(all.substr(1, all.size() - 2));
    if (!attrs) return std::nullopt;
    for (size_t k = 0; k + 1 < tail.size(); ++k) {
        cmark_node_unlink(tail[k]);
        cmark_node_free(tail[k]);
    }
    std::string kept(trim_ascii(std::string_view(first_lit).substr(0, open_in_first)));
    if (open_in_first > 0 && first_lit[0] == ' ') kept = " " + kept;  // a space after a preceding inline stays
    if (kept.empty()) {
        cmark_node_unlink(first);
        cmark_node_free(first);
    } else {
        cmark_node_set_literal(first, kept.c_str());
    }
    return attrs;
}

const std::array<std::pair<std::string_view, std::string_view>, 5> kAlerts{{{"[!NOTE]", "note"},
                                                                            {"[!TIP]", "tip"},
                                                                            {"[!IMPORTANT]", "important"},
                                                                            {"[!WARNING]", "warning"},
                                                                            {"[!CAUTION]", "caution"}}};

// The alert kind of a block quote whose first line is a marker; the marker is removed.
std::optional<std::string_view> take_alert(cmark_node* quote) {
    cmark_node* para = cmark_node_first_child(quote);
    if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return std::nullopt;
    std::string line;
    std::vector<cmark_node*> marker;
    cmark_node* n = cmark_node_first_child(para);
    for (; n; n = cmark_node_next(n)) {
        const auto type = cmark_node_get_type(n);
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) break;
        if (type != CMARK_NODE_TEXT) return std::nullopt;
        line += cmark_node_get_literal(n);
        marker.push_back(n);
        if (line.size() > 16) return std::nullopt;
    }
    const std::string_view t = trim_ascii(line);
    for (const auto& [mark, kind] : kAlerts) {
        if (!iequals(t, mark)) continue;
        if (n) marker.push_back(n);  // the line break after the marker
        for (cmark_node* m : marker) {
            cmark_node_unlink(m);
            cmark_node_free(m);
        }
        if (!cmark_node_first_child(para)) {
            cmark_node_unlink(para);
            cmark_node_free(para);
        }
        return kind;
    }
    return std::nullopt;
}

}  // namespace

bool is_script_url(std::string_view url) {
    std::string compact;
    for (char c : decode_entities(url)) {
        if (static_cast<unsigned char>(c) <= 0x20) continue;  // browsers skip blanks and controls in a scheme
        compact += ascii_lower(c);
        if (compact.size() > 16) break;
    }
    return compact.starts_with("javascript:") || compact.starts_with("vbscript:");
}

std::string sanitize_html(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        const bool tag_start = c == '<' && i + 1 < html.size() &&
                               ((html[i + 1] >= 'a' && html[i + 1] <= 'z') || (html[i + 1] >= 'A' && html[i + 1] <= 'Z'));
        if (!tag_start) {
            out += c;
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < html.size() && html[j] != ' ' && html[j] != '\t' && html[j] != '\n' && html[j] != '\r' &&
               html[j] != '/' && html[j] != '>')
            ++j;
        out.append(html.substr(i, j - i));
        // Attributes up to the tag's end; each is kept or dropped whole.
        for (;;) {
            size_t k = j;
            while (k < html.size() && (html[k] == ' ' || html[k] == '\t' || html[k] == '\n' || html[k] == '\r' || html[k] == '/'))
                ++k;
            if (k >= html.size() || html[k] == '>') {
                out.append(html.substr(j, std::min(k + 1, html.size()) - j));
                i = std::min(k + 1, html.size());
                break;
            }
            const size_t name_start = k;
            while (k < html.size() && html[k] != '=' && html[k] != '>' && html[k] != ' ' && html[k] != '\t' &&
                   html[k] != '\n' && html[k] != '\r' && html[k] != '/')
                ++k;
            const std::string_view name = html.substr(name_start, k - name_start);
            size_t v = k;
            while (v < html.size() && (html[v] == ' ' || html[v] == '\t' || html[v] == '\n' || html[v] == '\r')) ++v;
            std::string_view value;
            size_t end = k;
            if (v < html.size() && html[v] == '=') {
                ++v;
                while (v < html.size() && (html[v] == ' ' || html[v] == '\t' || html[v] == '\n' || html[v] == '\r')) ++v;
                if (v < html.size() && (html[v] == '"' || html[v] == '\'')) {
                    const auto close = html.find(html[v], v + 1);
                    end = close == std::string_view::npos ? html.size() : close + 1;
                    value = html.substr(v + 1, (close == std::string_view::npos ? html.size() : close) - v - 1);
                } else {
                    end = v;
                    while (end < html.size() && html[end] != ' ' && html[end] != '\t' && html[end] != '\n' &&
                           html[end] != '>')
                        ++end;
                    value = html.substr(v, end - v);
                }
            }
            const bool handler = name.size() > 2 && ascii_lower(name[0]) == 'o' && ascii_lower(name[1]) == 'n';
            const bool script = is_script_url(value) && !name.empty();
            if (!handler && !script) out.append(html.substr(j, end - j));
            j = end;
            if (end == name_start) {  // nothing consumed: a stray character
                out += html[j];
                ++j;
            }
        }
    }
    return out;
}

std::string slug(std::string_view text) {
    std::u32string out;
    for (char32_t c : uni::decode(text)) {
        if (uni::is_alnum(c))
            out += uni::lower(c);
        else if (c == U' ' || c == U'-' || c == U'_')
            out += U'-';
    }
    size_t a = 0, b = out.size();
    while (a < b && out[a] == U'-') ++a;
    while (b > a && out[b - 1] == U'-') --b;
    const std::string s = uni::encode(std::u32string_view(out).substr(a, b - a));
    return s.empty() ? "section" : s;
}

Rendered render(std::string_view markdown) {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    Rendered result;
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(kOptions));
    for (const char* name : {"table", "strikethrough", "tasklist", "tagfilter"})
        if (auto* ext = extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
    cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());

    std::vector<cmark_node*> headings, quotes, code, html, links;
    {
        cmark_iter* it = cmark_iter_new(doc.get());
        for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
            if (ev != CMARK_EVENT_ENTER) continue;
            cmark_node* n = cmark_iter_get_node(it);
            switch (cmark_node_get_type(n)) {
                case CMARK_NODE_HEADING: headings.push_back(n); break;
                case CMARK_NODE_BLOCK_QUOTE: quotes.push_back(n); break;
                case CMARK_NODE_CODE_BLOCK: code.push_back(n); break;
                case CMARK_NODE_HTML_BLOCK:
                case CMARK_NODE_HTML_INLINE: html.push_back(n); break;
                case CMARK_NODE_LINK:
                case CMARK_NODE_IMAGE: links.push_back(n); break;
                default: break;
            }
        }
        cmark_iter_free(it);
    }

    // Raw HTML first, before our own blocks join the tree.
    for (cmark_node* n : html) {
        const char* lit = cmark_node_get_literal(n);
        if (!lit) continue;
        const std::string clean = sanitize_html(lit);
        if (clean != lit) cmark_node_set_literal(n, clean.c_str());
    }
    for (cmark_node* n : links) {
        const char* url = cmark_node_get_url(n);
        if (url && is_script_url(url)) cmark_node_set_url(n, "");
    }

    std::map<std::string, int> seen;
    for (cmark_node* h : headings) {
        const int level = cmark_node_get_heading_level(h);
        auto attrs = take_attributes(h);
        std::string raw;
        collect_text(h, raw);
        const std::string base = attrs && attrs->id ? *attrs->id : slug(raw);
        int& count = seen[base];
        const std::string id = count == 0 ? base : base + "-" + std::to_string(count);
        ++count;
        result.headings.push_back({id, std::string(uni::trim(raw)), level});

        std::string open = "<h" + std::to_string(level) + " id=\"" + escape_html(id) + "\"";
        if (attrs && !attrs->classes.empty()) {
            std::string classes;
            for (const auto& c : attrs->classes) classes += (classes.empty() ? "" : " ") + c;
            open += " class=\"" + escape_html(classes) + "\"";
        }
        if (attrs)
            for (const auto& [k, v] : attrs->pairs) {
                // An attribute name is letters, digits, '-', '_' or ':'; anything else (or a handler) is left out.
                bool ok = !k.empty() && !(k.size() > 2 && ascii_lower(k[0]) == 'o' && ascii_lower(k[1]) == 'n');
                for (char c : k) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':');
                if (ok && !is_script_url(v)) open += " " + k + "=\"" + escape_html(v) + "\"";
            }
        open += ">";
        std::string inner = render_node(h, extensions);
        const std::string plain_open = "<h" + std::to_string(level) + ">";
        if (inner.starts_with(plain_open)) inner.replace(0, plain_open.size(), open);
        replace_with_html(h, inner);
    }

    for (cmark_node* n : code) {
        const char* info = cmark_node_get_fence_info(n);
        if (!info || !iequals(trim_ascii(info), "mermaid")) continue;
        const char* lit = cmark_node_get_literal(n);
        replace_with_html(n, "<pre class=\"mermaid\">" + escape_html(lit ? lit : "") + "</pre>\n");
        result.has_mermaid = true;
    }

    // Innermost first, so an outer alert renders the inner ones already done.
    for (auto it = quotes.rbegin(); it != quotes.rend(); ++it) {
        const auto kind = take_alert(*it);
        if (!kind) continue;
        std::string inner = render_node(*it, extensions);
        if (inner.starts_with("<blockquote>"))
            inner.replace(0, 12, "<blockquote class=\"markdown-alert-" + std::string(*kind) + "\">");
        replace_with_html(*it, inner);
    }

    result.html.reserve(markdown.size() + markdown.size() / 2);
    result.html += render_node(doc.get(), extensions);
    return result;
}

std::string render_json(std::string_view markdown) {
    const Rendered r = render(markdown);
    nlohmann::json headings = nlohmann::json::array();
    for (const auto& h : r.headings) headings.push_back({{"id", h.id}, {"level", h.level}, {"text", h.text}});
    const nlohmann::json j{{"has_mermaid", r.has_mermaid}, {"headings", std::move(headings)}, {"html", r.html}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brek::markdown
