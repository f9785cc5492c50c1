// The page document a web-page screen is shown as, the search for remote
// references in page files, and the layout argument of the screens tool.

#include "screens/screens.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <array>

namespace brek::screens {

namespace {

constexpr std::string_view kTokens =
    ":root{--scheme:dark;--bg:#0E0E10;--panel:#17171A;--panel2:#1C1C20;--input:#131316;"
    "--hover:rgba(255,255,255,.04);--active:rgba(255,255,255,.07);--line:rgba(255,255,255,.06);"
    "--line2:rgba(255,255,255,.10);--line3:rgba(255,255,255,.16);--text:#EDEDED;--dim:#8C8C8C;--faint:#616161;"
    "--amber:#EBB84D;--amber-dim:rgba(235,184,77,.30);--amber-subtle:rgba(235,184,77,.10);--green:#4DD98C;"
    "--red:#F25959;--warning:#F2B240;--sans:-apple-system,BlinkMacSystemFont,\"SF Pro Text\",sans-serif;"
    "--mono:\"SF Mono\",Menlo,monospace}html{color-scheme:var(--scheme,dark)}";

// The page's window.brek: three promise-returning calls that post to the
// host's brekDb handler, looked up at call time so a host that installs it
// late still answers.
constexpr std::string_view kBridge =
    "(function(){"
    "var NO='Open this screen in Brek to read or change its data.';"
    "function post(op,sql,params){"
    "var w=window.webkit,h=w&&w.messageHandlers&&w.messageHandlers.brekDb;"
    "if(!h)return Promise.reject(new Error(NO));"
    "var m={op:op,sql:String(sql),params:params==null?[]:params};"
    "return Promise.resolve().then(function(){return h.postMessage(m);}).then(function(a){"
    "var r=typeof a==='string'?JSON.parse(a):a;"
    "if(r&&r.error)throw new Error(String(r.error));"
    "return r;});}"
    "function objects(r){var c=(r&&r.columns)||[],rows=(r&&r.rows)||[];"
    "return rows.map(function(row){var o={};for(var i=0;i<c.length;i++)o[c[i]]=row[i];return o;});}"
    "window.brek={db:{"
    "query:function(s,p){return post('query',s,p).then(objects);},"
    "queryRaw:function(s,p){return post('query',s,p);},"
    "run:function(s,p){return post('run',s,p);}},"
    "onchange:null};"
    "})();";

// A page may reach only its own origin: a text search for remote references
// cannot see a URL that script builds at run time, and the page holds the
// database bridge, so the policy is what keeps the data at home.
constexpr std::string_view kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self' 'unsafe-inline' data: blob:; "
    "base-uri 'self'; form-action 'self'\">";

std::string attribute_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string head_block(std::string_view id) {
    std::string out;
    out += kPolicy;
    out += fmt::format("<base href=\"/screens/{}/\">", attribute_escaped(id));
    out += "<meta charset=\"utf-8\">";
    out += "<style id=\"brek-tokens\">";
    out += kTokens;
    out += "</style><script>";
    out += kBridge;
    out += "</script>";
    return out;
}

Result<std::string> page_html_in(const fs::path& root, std::string_view id) {
    const fs::path folder = BREK_TRY(existing(root, id));
    auto page = paths::read_file(folder / "index.html");
    if (!page) return fail(system_text(page.error()));
    const std::string block = head_block(id);
    const std::string lower = text::ascii_lower(*page);
    if (const size_t head = lower.find("<head>"); head != std::string::npos) {
        const size_t at = head + 6;
        return page->substr(0, at) + block + page->substr(at);
    }
    const std::string wrapped = "<head>" + block + "</head>";
    if (const size_t html = lower.find("<html"); html != std::string::npos) {
        const size_t close = lower.find('>', html);
        if (close == std::string::npos) return page->substr(0, html) + wrapped + page->substr(html);
        return page->substr(0, close + 1) + wrapped + page->substr(close + 1);
    }
    return "<!doctype html>" + wrapped + *page;
}

std::optional<std::string> find_remote_url(std::string_view text) {
    static constexpr std::array<std::string_view, 13> markers = {
        "http://",  "https://",  "ws://",    "wss://",   "ftp://", "src=\"//", "src='//",
        "href=\"//", "href='//", "url(//", "url(\"//", "url('//", "@import"};
    const std::string lower = text::ascii_lower(text);
    for (auto marker : markers) {
        const size_t at = lower.find(marker);
        if (at == std::string::npos) continue;
        std::u32string rest = text::to_utf32(text.substr(at));
        if (rest.size() > 60) rest.resize(60);
        return text::from_utf32(rest);
    }
    return std::nullopt;
}

std::optional<std::string> layout_arg(const json& arguments) {
    const json* layout = brek::json::member(arguments, "layout");
    if (!layout) return std::nullopt;
    if (layout->is_string()) {
        const auto& s = layout->get_ref<const std::string&>();
        if (text::trim_unicode(s).empty()) return std::nullopt;
        return s;
    }
    if (layout->is_object()) return layout->dump(2, ' ', false, json::error_handler_t::replace);
    return std::nullopt;
}

}  // namespace brek::screens
