#include "subagent/subagent.h"

#include "base/hook.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "local_chat/local_chat.h"
#include "mcp_handler/context.h"
#include "mcp_handler/mac_files.h"
#include "mcp_handler/tools.h"
#include "rune/indexing.h"
#include "rune/status.h"
#include "session_target/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace brek::subagent {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Hook<ModelLoader> s_loader;

constexpr size_t kResultChars = 2000;
constexpr size_t kEvidenceChars = 5500;
constexpr size_t kTraceChars = 200;
constexpr size_t kListed = 200;
constexpr int kDefaultSteps = 6;
constexpr int kMostSteps = 10;
constexpr int32_t kDefaultTokens = 512;

constexpr const char* kNudge =
    "Respond with ONLY one single-line JSON object \u2014 a tool call or {\"answer\":\"...\"}. No other text.";

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::string text_member(const json& call, const char* key) {
    auto it = call.find(key);
    return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> count_member(const json& call, const char* key) {
    auto it = call.find(key);
    if (it == call.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    const auto v = it->get<int64_t>();
    return v >= 0 ? std::optional(v) : std::nullopt;
}

// JSON scan: the first balanced {...} outside strings that parses.
std::optional<json> scan_json(std::string_view reply) {
    int depth = 0;
    bool in_string = false, escaped = false;
    size_t start = 0;
    for (size_t i = 0; i < reply.size(); ++i) {
        const char c = reply[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth == 0) start = i;
            ++depth;
        } else if (c == '}' && depth > 0) {
            if (--depth == 0) {
                auto parsed = json::parse(reply.substr(start, i - start + 1), nullptr, false);
                if (!parsed.is_discarded()) return parsed;
            }
        }
    }
    return std::nullopt;
}

bool name_char(char32_t c) { return c == U'_' || session_target::unicode::is_alnum(c); }

// The pieces of an argument list, split at commas outside quotes.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ',') {
            pieces.push_back(trimmed(piece));
            piece.clear();
            continue;
        }
        piece.push_back(c);
    }
    pieces.push_back(trimmed(piece));
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

json call_value(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    std::string_view digits(value);
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t n = 0;
        const char* first = value.data() + (value.front() == '+' ? 1 : 0);
        if (auto [end, ec] = std::from_chars(first, value.data() + value.size(), n);
            ec == std::errc() && end == value.data() + value.size())
            return n;
    }
    return value;
}

// Call syntax: name(key=value, ...).
std::optional<json> scan_call(std::string_view reply) {
    const size_t open = reply.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const std::u32string before = text::to_utf32(reply.substr(0, open));
    size_t from = before.size();
    while (from > 0 && name_char(before[from - 1])) --from;
    if (from == before.size()) return std::nullopt;
    const size_t close = reply.rfind(')');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    json call = json::object();
    call["tool"] = text::from_utf32(std::u32string_view(before).substr(from));
    for (const auto& piece : split_arguments(reply.substr(open + 1, close - open - 1))) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(piece).substr(0, eq));
        if (key.empty()) continue;
        call[key] = call_value(trimmed(std::string_view(piece).substr(eq + 1)));
    }
    return call;
}

std::string system_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string code_search(const std::string& project, const std::string& query) {
    const auto* handler = mcp_handler::tool_table().find("code_search");
    if (!handler) return "(code_search error: code search is not part of this program)";
    const mcp_handler::RequestSource none;
    const mcp_handler::CallContext call("code_search", std::nullopt, none, "");
    auto hits = (*handler)(call, json{{"action", "search"}, {"query", query}, {"top_k", 5}, {"project", project}});
    if (!hits) return fmt::format("(code_search error: {})", hits.error().message);
    return *hits;
}

struct Run {
    std::vector<local_chat::Message> messages;
    std::vector<std::string> trace;
    std::vector<std::string> evidence;
    std::vector<std::string> notes;
    std::optional<std::string> answer;
    bool nudged = false;
    int turns = 0;
};

std::string finish(const Run& run, const std::string& goal, int32_t max_tokens) {
    if (!run.evidence.empty()) {
        std::string joined;
        for (const auto& e : run.evidence) joined += (joined.empty() ? "" : "\n\n") + e;
        const std::string cut = mcp_handler::truncate_chars(joined, kEvidenceChars);
        const std::string ask = fmt::format(
            "Using ONLY the tool results below, answer the goal concisely and specifically \u2014 cite file:line where "
            "the results show it. If the results don't contain the answer, say exactly that. Do not use prior "
            "knowledge.\n\nGOAL: {}\n\n=== TOOL RESULTS ===\n{}",
            goal, cut);
        auto reply = local_chat::mlx_chat({{"user", ask}}, max_tokens);
        const std::string summary = reply ? trimmed(*reply) : std::string();
        if (summary.empty()) return "(summary unavailable; raw evidence)\n\n" + cut;
        std::string notes;
        for (const auto& n : run.notes)
            if (n.starts_with("- ")) notes += (notes.empty() ? "" : "\n") + n;
        return notes.empty() ? summary : summary + "\n\nNotes:\n" + notes;
    }
    if (run.answer)
        return *run.answer +
               "\n\n[note: answer not grounded in any tool result \u2014 the worker did not successfully search the repo]";
    std::string trace;
    for (const auto& t : run.trace) trace += (trace.empty() ? "" : "\n") + t;
    return "(subagent produced no findings within its step budget)\n\n=== step trace ===\n" +
           (trace.empty() ? std::string("(model emitted nothing)") : trace);
}

}  // namespace

void set_model_loader(ModelLoader loader) { s_loader.set(std::move(loader)); }
void detail::reset_model_loader() { s_loader.clear(); }

int model_is_ready() {
    auto m = s_loader.get();
    return m && m->is_ready ? m->is_ready() : 0;
}

int model_load(const std::string& folder) {
    auto m = s_loader.get();
    return m && m->load ? m->load(folder) : -1;
}

std::optional<json> read_call(std::string_view reply) {
    if (auto call = scan_json(reply)) return call;
    return scan_call(reply);
}

std::string read_file(const fs::path& root, const json& call) {
    const std::string path = text_member(call, "path");
    if (path.empty()) return "(read_file error: missing 'path')";
    auto full = mcp_handler::resolve_in_root(root, path);
    if (!full) return fmt::format("(read_file error: {})", full.error().message);
    // A fifo or device inside the repo would block the read or never end.
    std::error_code ec;
    if (fs::is_directory(*full, ec)) return fmt::format("(read_file error: {})", system_error_text(EISDIR));
    if (!fs::is_regular_file(*full, ec)) return "(read_file error: not a regular file)";
    auto content = paths::read_file(*full);
    if (!content) return fmt::format("(read_file error: {})", system_error_text(content.error()));
    if (!text::is_valid_utf8(*content)) return "(read_file error: stream did not contain valid UTF-8)";

    std::vector<std::string_view> lines;
    std::string_view rest(*content);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (lines.empty()) return path + " (empty)";
    const int64_t n = static_cast<int64_t>(lines.size());
    int64_t first = 1, last = std::min<int64_t>(n, 120);
    if (auto start = count_member(call, "start_line")) {
        first = std::min(n, std::max<int64_t>(*start, 1));
        if (auto end = count_member(call, "end_line")) {
            if (std::max<int64_t>(*end, 1) < first) return "(read_file error: start_line > end_line)";
            last = std::min(n, std::max<int64_t>(*end, 1));
        } else {
            last = std::min(n, first + 80);
        }
    }
    std::string out = fmt::format("{} (lines {}-{} of {}):\n", path, first, last, n);
    for (int64_t i = first; i <= last; ++i)
        out += fmt::format("{}{}: {}", i == first ? "" : "\n", i, lines[static_cast<size_t>(i - 1)]);
    return out;
}

std::string list_files(const fs::path& root, const json& call) {
    std::string dir = text_member(call, "dir");
    if (!call.contains("dir") || !call["dir"].is_string()) dir = text_member(call, "path");
    const bool at_root = dir.empty() || dir == ".";
    const std::string shown = at_root ? std::string(".") : dir;
    auto full = mcp_handler::resolve_in_root(root, at_root ? fs::path(".") : fs::path(dir));
    if (!full) return fmt::format("(list_files error: {})", full.error().message);
    std::error_code ec;
    fs::directory_iterator it(*full, ec);
    if (ec) return fmt::format("(list_files error: {})", ec.message());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const bool is_dir = it->is_directory(type_ec);
        if (type_ec) continue;
        names.push_back(text::utf8_lossy(it->path().filename().string()) + (is_dir ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    const size_t total = names.size();
    std::string out = fmt::format("{} ({} entries):\n", shown, total);
    for (size_t i = 0; i < std::min(total, kListed); ++i) out += (i ? "\n" : "") + names[i];
    if (total > kListed) out += "\n\u2026 (truncated)";
    return out;
}

std::string system_prompt(std::string_view project, std::string_view root, int max_steps, std::string_view goal) {
    return fmt::format(
        "You are a local code-investigation worker scoped to ONE repository: \"{}\" (root: {}). Every search and file "
        "path is automatically confined to that repo \u2014 you never specify a project, and all paths are RELATIVE to "
        "the repo root. You DO have working tools \u2014 each call really runs and returns live data. Respond with "
        "EXACTLY ONE single-line JSON object and nothing else (no prose, no markdown, no code fences, no "
        "<|tool_call|> tags \u2014 plain JSON only).\n"
        "\n"
        "Tools (each returns a result you will see in the next message):\n"
        "- {{\"tool\":\"code_search\",\"query\":\"what to find\"}}  \u2014 semantic search over THIS repo's code\n"
        "- {{\"tool\":\"read_file\",\"path\":\"src/foo.rs\",\"start_line\":1,\"end_line\":80}}  \u2014 read a "
        "repo-relative file; line range optional\n"
        "- {{\"tool\":\"list_files\",\"dir\":\"src\"}}  \u2014 list a repo-relative directory (\"\" or \".\" = repo "
        "root)\n"
        "- {{\"tool\":\"note\",\"text\":\"a concrete finding worth keeping\"}}  \u2014 save a finding to your "
        "scratchpad\n"
        "When the goal is met, finish with: {{\"answer\":\"a concise summary of findings for the orchestrator\"}}\n"
        "\n"
        "METHOD: gather with code_search, read the most relevant files, and SAVE every concrete finding with note "
        "(include file:line and what it is). Base findings ONLY on tool results, not memory. Use at most {} tool "
        "calls. Your FIRST response MUST be a tool call.\n"
        "\n"
        "GOAL: {}",
        project, root, max_steps, goal);
}

Result<std::string> subagent_loop(const std::string& goal, const std::string& scratchpad, const std::string& project,
                                  const std::string& root, int max_steps, int32_t max_tokens) {
    Run run;
    // The seed is kept apart from the worker's own notes: never shown, never answered.
    if (auto seed = trimmed(scratchpad); !seed.empty()) run.notes.push_back("(seed) " + seed);
    run.messages.push_back({"user", system_prompt(project, root, max_steps, goal)});
    while (true) {
        const std::string reply = BREK_TRY(local_chat::mlx_chat(run.messages, max_tokens));
        ++run.turns;
        const auto call = read_call(reply);
        if (!call) {
            run.trace.push_back(fmt::format("step {}: UNPARSEABLE output: {}", run.trace.size() + 1,
                                            mcp_handler::truncate_chars(trimmed(reply), kTraceChars)));
            if (run.nudged) break;
            run.messages.push_back({"assistant", reply});
            run.messages.push_back({"user", kNudge});
            run.nudged = true;
            if (run.turns < max_steps) continue;
            break;
        }
        run.trace.push_back(fmt::format("step {}: {}", run.trace.size() + 1, dump(*call)));
        if (auto it = call->find("answer"); it != call->end() && it->is_string()) {
            if (auto a = trimmed(it->get<std::string>()); !a.empty()) run.answer = a;
            break;
        }
        run.messages.push_back({"assistant", dump(*call)});
        const std::string tool = text_member(*call, "tool");
        std::string result, label;
        if (tool == "note") {
            if (auto t = trimmed(text_member(*call, "text")); !t.empty()) run.notes.push_back("- " + t);
            result = "noted.";
        } else if (tool == "read_file") {
            label = fmt::format("read_file(\"{}\")", text_member(*call, "path"));
            result = read_file(root, *call);
        } else if (tool == "list_files") {
            const std::string dir = call->contains("dir") && (*call)["dir"].is_string() ? text_member(*call, "dir")
                                                                                        : text_member(*call, "path");
            label = fmt::format("list_files(\"{}\")", dir);
            result = list_files(root, *call);
        } else if (tool == "code_search") {
            const std::string query = text_member(*call, "query");
            label = fmt::format("code_search(\"{}\")", query);
            result = code_search(project, query);
        } else {
            result = fmt::format(
                "(unknown tool '{}'; valid: code_search, read_file, list_files, note, or finish with "
                "{{\"answer\":\"...\"}})",
                tool);
        }
        const std::string cut = mcp_handler::truncate_chars(result, kResultChars);
        if (!label.empty() && (cut.empty() || !cut.starts_with('(')))
            run.evidence.push_back(fmt::format("{} ->\n{}", label, cut));
        run.messages.push_back({"user", fmt::format("Result of {}:\n{}\n\nRespond with ONLY one JSON object: the next "
                                                    "tool call, a note, or {{\"answer\":\"...\"}} if the goal is met.",
                                                    tool, cut)});
        if (run.turns >= max_steps) break;
    }
    return finish(run, goal, max_tokens);
}

Result<std::string> tool_subagent(const json& arguments) {
    const json args = arguments.is_object() ? arguments : json::object();
    std::string goal;
    if (args.contains("goal") && args["goal"].is_string()) goal = args["goal"].get<std::string>();
    else if (args.contains("task") && args["task"].is_string()) goal = args["task"].get<std::string>();
    else return fail("missing 'goal'");
    const std::string scratchpad = text_member(args, "scratchpad");

    const std::string project = text_member(args, "project");
    if (project.empty())
        return fail("missing 'project' \u2014 the worker is pinned to ONE indexed repo; pass its name");
    const auto root = rune::project_root(project);
    if (!root) {
        std::vector<std::pair<std::string, int64_t>> known;
        auto status = json::parse(rune::index_status(), nullptr, false);
        if (status.is_object() && status.contains("projects") && status["projects"].is_array())
            for (const auto& p : status["projects"]) {
                if (!p.is_object()) continue;
                const std::string name = text_member(p, "project");
                const auto symbols = p.contains("symbols") && p["symbols"].is_number() ? p["symbols"].get<int64_t>() : 0;
                known.emplace_back(name, symbols);
            }
        std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string names;
        for (const auto& [name, _] : known) names += (names.empty() ? "" : ", ") + name;
        return fail(fmt::format("unknown project '{}'. Known indexed projects: {}", project, names));
    }

    int max_steps = kDefaultSteps;
    if (auto steps = count_member(args, "max_steps")) max_steps = static_cast<int>(std::clamp<int64_t>(*steps, 1, kMostSteps));
    int32_t max_tokens = kDefaultTokens;
    if (auto it = args.find("max_tokens"); it != args.end() && it->is_number_integer())
        max_tokens = it->is_number_unsigned()
                         ? static_cast<int32_t>(std::min<uint64_t>(it->get<uint64_t>(), INT32_MAX))
                         : static_cast<int32_t>(std::clamp<int64_t>(it->get<int64_t>(), INT32_MIN, INT32_MAX));

    if (model_is_ready() != 1) {
        const char* env = std::getenv("BREK_MLX_MODEL");
        const std::string folder = env ? std::string(env) : local_chat::resolve_mlx_model("mlx-research");
        if (auto nul = folder.find('\0'); nul != std::string::npos)
            return fail(fmt::format("nul byte found in provided data at position: {}", nul));
        if (model_load(folder) != 0)
            return fail(fmt::format(
                "local_research: model failed to load from {} (set BREK_MLX_MODEL to an mlx model dir)", folder));
    }
    return subagent_loop(goal, scratchpad, project, *root, max_steps, max_tokens);
}

}  // namespace brek::subagent
