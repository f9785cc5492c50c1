// Showing files to the user and reading documents for agents. file_preview
// opens a file (fetched from the caller's machine when it is elsewhere) in the
// application's preview, steers that preview, and keeps the pages library of
// everything shown; document turns a PDF, office file, e-book or CSV into
// Markdown on this computer.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/caller_file.h"
#include "mcp_handler/context.h"
#include "mcp_handler/preview.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "hub/hub.h"
#include "pages/pages.h"
#include "session_log/db.h"
#include "session_tools/callers.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

namespace brek::mcp_handler {

Hook<DocumentConverter> DOCUMENT_CONVERTER;
Hook<std::function<std::optional<std::string>()>> PAGES_URL;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<int64_t> whole(const json& arguments, const char* key) {
    if (!arguments.is_object() || !arguments.contains(key)) return std::nullopt;
    const json& v = arguments[key];
    if (v.is_number_unsigned()) return int64_t(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(INT64_MAX)));
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// A page id: a whole number, or a string holding one (optional sign, digits).
std::optional<int64_t> page_id(const json& arguments) {
    if (!arguments.is_object() || !arguments.contains("id")) return std::nullopt;
    const json& v = arguments["id"];
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return v.get<int64_t>();
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view t = text::trim(v.get_ref<const std::string&>());
    if (t.starts_with('+')) t.remove_prefix(1);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
}

struct CallerLabels {
    std::optional<std::string> project;
    std::optional<std::string> tmux_name;
    std::optional<int64_t> id;
};

CallerLabels labels_of(const session_tools::Caller& caller) {
    CallerLabels out;
    auto row = session_tools::caller_row(caller);
    if (row && *row) {
        out.project = (*row)->project_name.value_or("");
        out.tmux_name = (*row)->tmux_name;
        out.id = (*row)->id;
    }
    return out;
}

std::optional<int64_t> record_now(const fs::path& path, const json& arguments, const CallerLabels& who) {
    return pages::record_shown(path, arguments, who.project, who.tmux_name, who.id, hub::own_name().value_or(""));
}

Result<std::string> open_file(const std::string& session, const fs::path& local, const std::string& named,
                              const json& arguments, const session_tools::Caller& caller) {
    const std::string argument = session + "\n" + compact(json{{"path", local.string()}, {"source_path", named}});
    auto reply = BREK_TRY(call_web_preview("file_preview_open", argument));
    auto answer = BREK_TRY(web_preview_reply(reply));
    record_page_async(local, arguments, caller);
    return answer;
}

}  // namespace

namespace {
std::atomic<int> s_recording{0};
}  // namespace

void record_page_async(const fs::path& path, const json& arguments, const session_tools::Caller& caller) {
    const CallerLabels who = labels_of(caller);
    // The answer never waits for the library; a thread that cannot start records nothing.
    ++s_recording;
    if (!thread::spawn_detached("pages-record", [path, arguments, who] {
            (void)record_now(path, arguments, who);
            --s_recording;
        }))
        --s_recording;
}

namespace detail {
void wait_for_page_records() {
    for (int i = 0; i < 1000 && s_recording.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace detail

Result<std::string> tool_file_preview(const json& arguments, const session_tools::Caller& caller) {
    if (!arguments.is_object() || !arguments.contains("action") || !arguments["action"].is_string())
        return fail("missing 'action'");
    const std::string action = arguments["action"].get<std::string>();
    const std::string session = BREK_TRY(session_tools::caller_session_name(arguments, caller, "session"));
    auto string_arg = [&](const char* key) -> std::optional<std::string> {
        if (!arguments.contains(key) || !arguments[key].is_string()) return std::nullopt;
        return arguments[key].get<std::string>();
    };
    if (action == "open") {
        auto path = string_arg("path");
        if (!path) return fail("missing 'path' for open action");
        const fs::path local = BREK_TRY(localize_caller_file(arguments, caller, *path, "preview"));
        return open_file(session, local, *path, arguments, caller);
    }
    if (action == "keep") {
        auto path = string_arg("path");
        if (!path) return fail("missing 'path' for keep");
        const fs::path local = BREK_TRY(localize_caller_file(arguments, caller, *path, "preview"));
        auto id = record_now(local, arguments, labels_of(caller));
        if (!id) return fail(fmt::format("not recorded: {} is not a regular file, or it is a secret", local.string()));
        std::optional<std::string> base;
        if (auto url = PAGES_URL.get(); url && *url) base = (*url)();
        if (auto entry = pages::get(*id)) return compact(json{{"kept", pages::entry_json(*entry, base)}});
        return compact(json{{"kept", json{{"id", *id}}}});
    }
    if (action == "pages") {
        const auto given = whole(arguments, "limit");
        const int64_t limit = given && *given >= 0 ? std::clamp<int64_t>(*given, 1, 200) : 20;
        auto shared = session_log::shared_rw();
        if (!shared) return fail(shared.error().message);
        auto entries = pages::list_into(shared->conn(), string_arg("query").value_or(""),
                                        string_arg("project").value_or(""), size_t(limit));
        std::optional<std::string> base;
        if (auto url = PAGES_URL.get(); url && *url) base = (*url)();
        json listed = json::array();
        for (const auto& e : entries) listed.push_back(pages::entry_json(e, base));
        return compact(json{{"artifacts_url", base ? json(*base) : json(nullptr)},
                            {"note", "newest first; open one with action page_open and its id"},
                            {"pages", listed}});
    }
    if (action == "page_open") {
        auto id = page_id(arguments);
        if (!id) return fail("missing 'id' (from action pages)");
        auto entry = pages::get(*id);
        if (!entry) return fail(fmt::format("no page {}", *id));
        const fs::path file = fs::path(entry->base_dir) / entry->main_file;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return fail(fmt::format("page {}'s file is gone: {}", *id, file.string()));
        return open_file(session, file, file.string(), arguments, caller);
    }
    if (action == "close") return call_web_preview("file_preview_close", session);
    if (action == "get_path") return call_web_preview("file_preview_get_path", session);
    if (action == "screenshot") return call_web_preview("file_preview_screenshot", session);
    if (action == "scroll") {
        auto direction = string_arg("direction");
        if (!direction) return fail("missing 'direction' for scroll");
        const int64_t pixels = whole(arguments, "pixels").value_or(500);
        // Negated as text: the most negative count has no positive twin.
        std::string amount = std::to_string(pixels);
        if (*direction == "up" && pixels != 0) amount = amount.starts_with('-') ? amount.substr(1) : "-" + amount;
        auto reply = BREK_TRY(call_web_preview("file_preview_scroll", session + "\n" + amount));
        BREK_TRY(web_preview_reply(reply));
        return std::string("ok");
    }
    return fail("Unknown file_preview action: " + action);
}

Result<std::string> tool_document(const json& arguments, const session_tools::Caller& caller) {
    if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
        return fail("missing 'path'");
    const std::string named = arguments["path"].get<std::string>();
    int64_t max_chars = 200000;
    if (auto m = whole(arguments, "max_chars"); m && *m >= 0) max_chars = std::clamp<int64_t>(*m, 1000, 1000000);
    const fs::path local = BREK_TRY(localize_caller_file(arguments, caller, named, "document"));
    auto converter = DOCUMENT_CONVERTER.get();
    if (!converter || !*converter) return fail(fmt::format("could not convert '{}': no converter here", local.string()));
    auto markdown = (*converter)(local);
    if (!markdown) return fail(fmt::format("could not convert '{}': {}", local.string(), markdown.error().message));
    const std::u32string chars = text::to_utf32(*markdown);
    if (int64_t(chars.size()) <= max_chars) return *markdown;
    return fmt::format(
        "{}\n\n[Document truncated by Brek: showing {} of {} characters. Increase max_chars to read more.]",
        text::from_utf32(std::u32string_view(chars).substr(0, size_t(max_chars))), max_chars, chars.size());
}

void add_preview_tools(ToolTable& table) {
    table.handler({"brek_file_preview", "file_preview"}, [](const CallContext& call, const json& arguments) {
        return tool_file_preview(arguments, proven_caller(call));
    });
    table.handler({"brek_document", "document"}, [](const CallContext& call, const json& arguments) {
        return tool_document(arguments, proven_caller(call));
    });
}

}  // namespace brek::mcp_handler
