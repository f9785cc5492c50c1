// The web tools. `web` drives the application's web agent, a real browser
// with its own profile read through the page's accessibility tree: the call is
// forwarded as it came, less the caller's identity. `browser` steers the web
// preview the application shows for the calling session. Both act on this
// computer, so only an agent here may use them, and a page that is a file of
// this computer must pass the same path check as every other file an agent
// reads.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include "base/text.h"
#include "pages_core/guards.h"
#include "pages_core/library.h"
#include "path_check/path_check.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;

std::optional<std::string> relayed_refusal(const CallContext& call, std::string_view word) {
    if (!call.relayed() && !proven_caller(call).relayed()) return std::nullopt;
    return fmt::format("{}: refused for a caller on '{}' — Mac and browser control are only for agents on this Mac",
                       word, text::trim(call.origin_machine()));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
           });
}

// The URL as a browser reads it: tabs and line breaks anywhere dropped, and
// control characters and spaces cut from both ends.
std::string as_browser_reads(std::string_view url) {
    std::string out;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    auto blank = [](char c) { return (unsigned char)c <= 0x20; };
    while (!out.empty() && blank(out.back())) out.pop_back();
    size_t start = 0;
    while (start < out.size() && blank(out[start])) ++start;
    return out.substr(start);
}

// A page address that opens a file of this computer (a file: URL, also behind
// view-source:, or a bare absolute or ~ path) comes back as the file: URL of the
// checked, link-resolved file, so the browser opens exactly what was checked.
// Any other address is no business of this check: nothing comes back.
Result<std::optional<std::string>> checked_local_page(std::string_view url) {
    std::string rest = as_browser_reads(url);
    std::string prefix;
    while (starts_with_nocase(rest, "view-source:")) {
        prefix += "view-source:";
        rest = as_browser_reads(std::string_view(rest).substr(12));
    }
    std::string path;
    std::string suffix;  // the query and fragment, kept as given
    if (starts_with_nocase(rest, "file:")) {
        std::string body = rest.substr(5);
        std::replace(body.begin(), body.end(), '\\', '/');
        if (const auto cut = body.find_first_of("?#"); cut != std::string::npos) {
            suffix = body.substr(cut);
            body.resize(cut);
        }
        if (body.starts_with("//")) {
            const auto slash = body.find('/', 2);
            std::string host = body.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
            std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!host.empty() && host != "localhost")
                return fail(fmt::format("only files on this computer can be opened, not on '{}'", host));
            body = slash == std::string::npos ? std::string("/") : body.substr(slash);
        }
        if (!body.starts_with('/')) body.insert(0, "/");
        path = pages_core::percent_decode(body);
    } else if (rest.starts_with('/') || rest.starts_with('~') || rest.starts_with('\\')) {
        path = rest;
    } else {
        return std::optional<std::string>();
    }
    if (auto bad = interior_nul(path)) return fail(*bad);
    const auto file = BREK_TRY(path_check::existing(path));
    return std::optional<std::string>(prefix + "file://" + pages_core::url_path(file.string()) + suffix);
}

}  // namespace

Result<std::string> tool_web(const CallContext& call, const json& arguments) {
    if (auto refusal = relayed_refusal(call, "web")) return fail(*refusal);
    if (!arguments.is_object() || !arguments.contains("action") || !arguments["action"].is_string())
        return fail("missing 'action'");
    const std::string action = arguments["action"].get<std::string>();
    json payload = arguments;
    for (const char* key : {"action", "origin_machine", "from_session_id", "from_session", "owner_ref"})
        payload.erase(key);
    if ((action == "open" || action == "navigate") && payload.contains("url") && payload["url"].is_string()) {
        auto local = checked_local_page(payload["url"].get<std::string>());
        if (!local) return fail("web: " + local.error().message);
        if (*local) payload["url"] = **local;
    }
    return call_app_json(WEB_AGENT_FN, "web", action, payload.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<std::string> tool_browser(const CallContext& call, const json& arguments) {
    if (auto refusal = relayed_refusal(call, "browser")) return fail(*refusal);
    if (!arguments.is_object() || !arguments.contains("action") || !arguments["action"].is_string())
        return fail("missing 'action'");
    const std::string action = arguments["action"].get<std::string>();
    const std::string session = BREK_TRY(session_tools::caller_session_name(arguments, proven_caller(call), "session"));
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = arguments.find(key);
        if (it == arguments.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The preview's reply after the error check, for the actions that answer with it.
    auto checked = [&](const std::string& text) -> Result<std::string> {
        const std::string reply = BREK_TRY(call_web_preview(action, text));
        return web_preview_reply(reply);
    };

    if (action == "navigate") {
        auto url = string_arg("url");
        if (!url) return fail("missing 'url' for navigate action");
        auto local = checked_local_page(*url);
        if (!local) return fail("browser: " + local.error().message);
        return checked(session + "\n" + local->value_or(*url));
    }
    if (action == "back" || action == "forward" || action == "reload") {
        BREK_TRY(checked(session));
        return std::string(action == "back"      ? "Navigated back"
                           : action == "forward" ? "Navigated forward"
                                                 : "Reloaded web preview");
    }
    if (action == "scroll") {
        auto direction = string_arg("direction");
        if (!direction) return fail("missing 'direction' for scroll");
        int64_t pixels = 500;
        if (auto it = arguments.find("pixels"); it != arguments.end() && it->is_number_integer()) {
            if (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(INT64_MAX)) pixels = it->get<int64_t>();
        }
        if (*direction != "up" && *direction != "down") return fail(fmt::format("invalid direction '{}'", *direction));
        // Negated as text: the most negative amount has no positive twin in 64 bits.
        std::string amount = std::to_string(pixels);
        if (*direction == "up" && amount != "0") amount = amount.starts_with('-') ? amount.substr(1) : "-" + amount;
        BREK_TRY(checked(session + "\n" + amount));
        return fmt::format("Scrolled {} by {} pixels", *direction, pixels);
    }
    if (action == "execute_js") {
        auto script = string_arg("script");
        if (!script) return fail("missing 'script' for execute_js");
        return call_web_preview(action, session + "\n" + *script);
    }
    if (action == "get_url" || action == "get_text" || action == "screenshot") return call_web_preview(action, session);
    return fail("Unknown browser action: " + action);
}

void add_web_tools(ToolTable& table) {
    table.handler({"brek_web", "web"},
                  [](const CallContext& call, const json& arguments) { return tool_web(call, arguments); });
    table.handler({"brek_browser", "browser"},
                  [](const CallContext& call, const json& arguments) { return tool_browser(call, arguments); });
}

}  // namespace brek::mcp_handler
