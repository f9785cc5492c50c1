#include "codex_ingest/lines.h"

#include "base/json.h"
#include "transcript_ingest/lines.h"

#include <nlohmann/json.hpp>

namespace brek::codex_ingest {

using nlohmann::json;

namespace {

const json& at(const json& v, std::string_view key) { return brek::json::member_or_null(v, key); }

bool is(const json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

constexpr std::string_view kInjected[] = {
    "<environment_context", "<user_instructions", "<permissions", "<workspace",
    "<project_context",     "<system",            "<turn_aborted", "# AGENTS.md instructions",
};

}  // namespace

std::string truncate(std::string_view text) { return transcript_ingest::truncate(text); }

std::string pretty_args(std::string_view args) {
    auto v = brek::json::parse(args);
    if (!v) return std::string(args);
    if (at(*v, "cmd").is_string()) return at(*v, "cmd").get<std::string>();
    const json& command = at(*v, "command");
    if (command.is_array()) {
        std::string out;
        bool any = false;
        for (const json& part : command) {
            if (!part.is_string()) continue;
            if (any) out.push_back(' ');
            out += part.get_ref<const std::string&>();
            any = true;
        }
        if (any) return out;
    }
    return std::string(args);
}

std::string join_content(const json& content) {
    if (content.is_string()) return transcript_ingest::trim_white(content.get_ref<const std::string&>());
    if (!content.is_array()) return {};
    std::string out;
    bool any = false;
    for (const json& part : content) {
        const json& t = at(part, "text");
        if (!t.is_string()) continue;
        if (any) out.push_back('\n');
        out += t.get_ref<const std::string&>();
        any = true;
    }
    return transcript_ingest::trim_white(out);
}

bool is_injected_context(std::string_view text) {
    text = transcript_ingest::trim_white_start(text);
    for (const std::string_view mark : kInjected)
        if (text.starts_with(mark)) return true;
    return false;
}

std::optional<CodexLine> parse_line(const json& line) {
    if (!is(at(line, "type"), "response_item")) return std::nullopt;
    const json& payload = at(line, "payload");
    const json& type = at(payload, "type");
    if (is(type, "message")) {
        const json& r = at(payload, "role");
        const std::string role = r.is_string() ? r.get<std::string>() : std::string();
        if (role == "system" || role == "developer") return std::nullopt;
        std::string text = join_content(at(payload, "content"));
        if (text.empty()) return std::nullopt;
        if (role == "user") {
            // Context the agent injects as user messages is not the user's words.
            if (is_injected_context(text)) return std::nullopt;
            return CodexTurn{"human", std::move(text)};
        }
        return CodexTurn{"agent", std::move(text)};
    }
    if (is(type, "function_call") || is(type, "custom_tool_call")) {
        const json& n = at(payload, "name");
        const std::string name = n.is_string() ? n.get<std::string>() : std::string("tool");
        std::string args;
        if (const json* a = brek::json::member(payload, "arguments")) {
            if (a->is_string()) args = a->get<std::string>();
        } else if (at(payload, "input").is_string()) {
            args = at(payload, "input").get<std::string>();
        }
        return CodexEvent{"tool_use", truncate(name + " " + pretty_args(args))};
    }
    if (is(type, "function_call_output") || is(type, "custom_tool_call_output")) {
        const json* o = brek::json::member(payload, "output");
        std::string output;
        if (o && o->is_string()) output = o->get<std::string>();
        else if (o) output = o->dump(-1, ' ', false, json::error_handler_t::replace);
        return CodexEvent{"tool_result", truncate(transcript_ingest::collapse_white(output))};
    }
    return std::nullopt;
}

std::optional<std::string> codex_task_complete(const json& line) {
    if (!is(at(line, "type"), "event_msg")) return std::nullopt;
    const json& payload = at(line, "payload");
    if (!is(at(payload, "type"), "task_complete")) return std::nullopt;
    const json& m = at(payload, "last_agent_message");
    if (!m.is_string() || m.get_ref<const std::string&>().empty()) return std::nullopt;
    return m.get<std::string>();
}

}  // namespace brek::codex_ingest
