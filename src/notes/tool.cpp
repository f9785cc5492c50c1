#include "notes/notes.h"

#include "notes/unicode.h"

#include "mcp_handler/apps_tools.h"

#include <fmt/format.h>

#include <array>

namespace brek::notes {

namespace {

std::optional<std::string> str_arg(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int64_t limit_arg(const json& args, int64_t fallback, int64_t largest) {
    if (!args.is_object()) return fallback;
    const auto it = args.find("limit");
    if (it == args.end() || !(it->is_number_integer())) return fallback;
    if (it->is_number_unsigned()) return std::clamp<int64_t>(int64_t(std::min<uint64_t>(it->get<uint64_t>(), uint64_t(largest))), 1, largest);
    const int64_t v = it->get<int64_t>();
    if (v < 0) return fallback;
    return std::clamp<int64_t>(v, 1, largest);
}

ToolAnswer answer(Result<json> result) {
    if (!result) return {false, result.error().message};
    try {
        return {true, result->dump(2)};
    } catch (const std::exception&) {
        return {true, ""};
    }
}

bool starts_word(std::string_view s, std::string_view word) {
    if (!s.starts_with(word)) return false;
    if (s.size() == word.size()) return true;
    const char c = s[word.size()];
    return c == ' ' || c == ',' || c == '.';
}

std::string cut_note_text(std::string_view text) {
    std::string t = unicode::trim(text);
    while (!t.empty() && t.back() == '.') t.pop_back();
    return unicode::trim(t);
}

}  // namespace

json tool_definition() {
    const std::string description =
        "The user's notes in Brek: one markdown file per note, searchable by words and by meaning, with related notes "
        "linked in the background (Tembra). Use it when the user asks to note, jot down, remember in their notes, or "
        "find something they wrote.\n\n"
        "Actions: add {text, title?}: a new note (markdown; the first '# ' line is its title) | update {id, text} | "
        "search {query, limit?}: by words and meaning, best first | get {id} | related {id, limit?}: notes nearest in "
        "meaning, each with score and strong | list {limit?} | delete {id}: moves it to the notes trash; ask the user "
        "first.\n\n"
        "Notes live in ~/.local/share/BrekTerminal/notes/ on this computer.";
    return json{
        {"name", "notes"},
        {"description", description},
        {"inputSchema",
         {{"type", "object"},
          {"required", json::array()},
          {"properties",
           {{"action",
             {{"type", "string"},
              {"description", "Default: list."},
              {"enum", {"add", "update", "search", "get", "related", "list", "delete"}}}},
            {"id", {{"type", "string"}, {"description", "A note id from list/search/add."}}},
            {"text", {{"type", "string"}, {"description", "add/update: the note, in markdown."}}},
            {"title", {{"type", "string"}, {"description", "add: a title, when the text has no '# ' line."}}},
            {"query",
             {{"type", "string"}, {"description", "search: words or a description of what you are looking for."}}},
            {"limit", {{"type", "integer"}, {"description", "search/related/list: how many."}}}}}}}};
}

std::optional<std::string> sarg(const json& args) { return str_arg(args, "id"); }

ToolAnswer tool_in(const Folder& folder, const json& args) {
    const auto action = str_arg(args, "action");
    if (!action || *action == "list") {
        (void)scan_in(folder);
        return answer(list_in(folder, limit_arg(args, 50, 500)));
    }
    if (*action == "add") {
        const auto text = str_arg(args, "text");
        if (!text) return {false, "notes add: give 'text' (markdown)"};
        std::string body = *text;
        if (const auto title = str_arg(args, "title")) {
            const std::string t = unicode::trim(*title);
            if (!t.empty() && t != unicode::trim(title_of(*text))) body = fmt::format("# {}\n\n{}", t, *text);
        }
        auto saved = save_in(folder, std::nullopt, body);
        if (saved)
            (*saved)["note"] =
                "Saved. Links to related notes appear once it is embedded (a few seconds, not while voice is on).";
        return answer(std::move(saved));
    }
    if (*action == "update") {
        const auto id = sarg(args);
        const auto text = str_arg(args, "text");
        if (!id || !text) return {false, "notes update: give 'id' and 'text'"};
        if (auto found = get_in(folder, *id); !found) return {false, found.error().message};
        return answer(save_in(folder, *id, *text));
    }
    if (*action == "get") {
        const auto id = sarg(args);
        if (!id) return {false, "notes get: give 'id'"};
        return answer(get_in(folder, *id));
    }
    if (*action == "search") {
        const auto query = str_arg(args, "query");
        if (!query) return {false, "notes search: give 'query'"};
        return answer(search_in(folder, *query, limit_arg(args, 10, 50)));
    }
    if (*action == "related") {
        const auto id = sarg(args);
        if (!id) return {false, "notes related: give 'id'"};
        return answer(related_in(folder, *id, limit_arg(args, 5, 20)));
    }
    if (*action == "delete") {
        const auto id = sarg(args);
        if (!id) return {false, "notes delete: give 'id'"};
        return answer(delete_in(folder, *id));
    }
    return {false, fmt::format("notes: unknown action '{}' (add, update, search, get, related, list, delete)", *action)};
}

ToolAnswer tool(const json& args) {
    auto result = tool_in(root(), args);
    const auto action = str_arg(args, "action");
    if (result.ok && action && (*action == "add" || *action == "update")) start_worker();
    return result;
}

void install_tool() {
    mcp_handler::install_app_tool(&mcp_handler::AppsTools::notes, &tool_definition,
                                  [](const json& args) -> Result<std::string> {
                                      auto answer = tool(args);
                                      if (!answer.ok) return fail(std::move(answer.text));
                                      return std::move(answer.text);
                                  });
}

std::optional<std::string> note_from_phrase(std::string_view phrase) {
    const std::string original = unicode::trim(phrase);
    // Lowercasing ASCII keeps byte positions, so cuts in the copy apply to the original.
    std::string lower = original;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    size_t at = 0;
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (std::string_view filler : {"brek", "hey", "ok", "okay", "please"}) {
            if (!starts_word(std::string_view(lower).substr(at), filler)) continue;
            at += filler.size();
            while (at < lower.size() && (lower[at] == ' ' || lower[at] == ',' || lower[at] == '.')) ++at;
            stripped = true;
        }
    }
    const std::string_view rest = std::string_view(lower).substr(at);
    static constexpr std::array<std::string_view, 6> requests{"add a note", "add note",  "new note",
                                                              "take a note", "make a note", "note"};
    for (auto request : requests) {
        if (!rest.starts_with(request)) continue;
        const size_t after = at + request.size();
        const std::string_view tail_lower = std::string_view(lower).substr(after);
        const std::string_view tail = std::string_view(original).substr(after);
        if (tail_lower.starts_with(':') || tail_lower.starts_with(',') || tail_lower.starts_with(" -")) {
            const size_t mark = tail_lower.starts_with(" -") ? 2 : 1;
            const std::string text = cut_note_text(tail.substr(mark));
            if (!text.empty()) return text;
            continue;
        }
        if (request != "note" && tail.starts_with(' ') && !unicode::trim(tail).empty()) {
            std::string text = cut_note_text(tail);
            for (std::string_view lead : {"that ", "saying "})
                if (text.starts_with(lead)) {
                    text.erase(0, lead.size());
                    break;
                }
            return text;
        }
    }
    return std::nullopt;
}

}  // namespace brek::notes
