// The computer's voice: listing what the application published and asking it
// to switch, which only a Manager may do.

#include "voice_tool/voice_tool.h"

#include "base/text.h"
#include "session_log/records.h"
#include "voices/voices.h"

#include <fmt/format.h>

namespace brek::voice_tool {
namespace {

using json = nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Trimmed, lower case, and the accented vowels and ñ folded to plain letters,
// so "Késtin", "KESTIN " and "kestin" read alike.
std::string normalise(std::string_view text) {
    const std::string trimmed = text::trim(text);
    std::string out;
    out.reserve(trimmed.size());
    for (size_t i = 0; i < trimmed.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(trimmed[i]);
        if (c == 0xC3 && i + 1 < trimmed.size()) {
            unsigned char next = static_cast<unsigned char>(trimmed[i + 1]);
            // Latin-1 capitals (except ×) to their small letters.
            if (next >= 0x80 && next <= 0x9E && next != 0x97) next = static_cast<unsigned char>(next + 0x20);
            char plain = 0;
            switch (next) {
                case 0xA0: case 0xA1: case 0xA2: case 0xA4: plain = 'a'; break;
                case 0xA8: case 0xA9: case 0xAA: case 0xAB: plain = 'e'; break;
                case 0xAC: case 0xAD: case 0xAE: case 0xAF: plain = 'i'; break;
                case 0xB1: plain = 'n'; break;
                case 0xB2: case 0xB3: case 0xB4: case 0xB6: plain = 'o'; break;
                case 0xB9: case 0xBA: case 0xBB: case 0xBC: plain = 'u'; break;
                default: break;
            }
            if (plain) {
                out.push_back(plain);
            } else {
                out.push_back(static_cast<char>(c));
                out.push_back(static_cast<char>(next));
            }
            ++i;
            continue;
        }
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    }
    return out;
}

// A title up to its " (language)", trimmed.
std::string short_title(const std::string& title) { return text::trim(title.substr(0, title.find(" ("))); }

const json* rows_of(const json& list) {
    if (!list.is_object()) return nullptr;
    auto it = list.find("rows");
    return it != list.end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::string> text_member(const json& row, std::string_view key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json copied(const json& list, std::string_view key) {
    auto it = list.find(key);
    return it == list.end() ? json(nullptr) : *it;
}

}  // namespace

std::string fallback_name(const json& list) {
    if (const json* rows = rows_of(list))
        for (const auto& row : *rows)
            if (text_member(row, "id") == "en-p1")
                if (auto title = text_member(row, "title")) return short_title(*title);
    return "Kestin";
}

std::string resolve_voice_id(std::string_view asked, const json& list) {
    const std::string key = normalise(asked);
    if (const json* rows = rows_of(list)) {
        for (const auto& row : *rows)
            if (auto id = text_member(row, "id"); id && normalise(*id) == key) return *id;
        for (const auto& row : *rows) {
            auto title = text_member(row, "title");
            if (!title || (normalise(*title) != key && normalise(short_title(*title)) != key)) continue;
            if (auto id = text_member(row, "id")) return *id;
        }
    }
    return text::trim(asked);
}

std::string set_voice_reply(const std::string& id, const std::string& status, const json& list) {
    std::string name = id;
    if (const json* rows = rows_of(list))
        for (const auto& row : *rows)
            if (text_member(row, "id") == id) {
                if (auto title = text_member(row, "title")) name = *title;
                break;
            }
    std::string say;
    if (status == "same")
        say = fmt::format("Brek already speaks as {}.", name);
    else if (status == "unknown")
        say = fmt::format("This Mac has no voice \"{}\": see action 'voices'.", id);
    else if (status == "switched")
        say = fmt::format("Brek speaks as {} now.", name);
    else if (status == "after_reply")
        say = fmt::format("Brek switches to {} after this reply.", name);
    else if (status == "downloading")
        say = fmt::format("{} is downloading on this Mac; {} speaks until it is ready.", name, fallback_name(list));
    else
        say = "The voice did not change: the app did not answer (is Brek running?).";
    return compact(json{{"id", id}, {"say", say}, {"status", status}});
}

Result<std::string> tool_voice_choice(const VoiceCaller& caller, const std::string& action, const json& arguments) {
    if (action == "voices") {
        const json list = voices::snapshot();
        if (list.is_null())
            return compact(json{{"active", nullptr},
                                {"note", "the app has not published its voices yet (is Brek running with a local voice?)"},
                                {"voices", json::array()}});
        json out = json::object();
        for (const char* key : {"label", "active", "pending"}) out[key] = list.is_object() ? copied(list, key) : json();
        const json* rows = list.is_object() && list.contains("rows") ? &list["rows"] : nullptr;
        out["voices"] = rows ? *rows : json(nullptr);
        out["how"] = fmt::format(
            "set_voice {{id or name}} switches it; a voice with installed:false downloads on this Mac first ({} "
            "speaks until then)",
            fallback_name(list));
        return compact(out);
    }
    const auto asked = arguments.is_object() ? text_member(arguments, "id") : std::nullopt;
    if (!asked || text::trim(*asked).empty()) return fail("missing 'id' (one of the ids from action 'voices')");
    const std::string trimmed = text::trim(*asked);
    if (text::ascii_lower(trimmed) == "veyla")
        return fail(
            "Veyla was removed from the voices (the user, 15 Nov). The default is en-p1 (Kestin); see action "
            "'voices'.");
    std::optional<session_log::TmuxSessionRecord> row;
    if (caller.session_id)
        if (auto loaded = session_log::load_session(*caller.session_id); loaded && *loaded) row = std::move(**loaded);
    const std::string role = row ? text::trim(row->role) : std::string();
    if (role != "manager" && role != "pm")
        return fail("only a Manager (Brek) changes the computer's voice: ask your Manager");
    const json list = voices::snapshot();
    const std::string id = resolve_voice_id(trimmed, list);
    const json reply = voices::request(id);
    const auto status = text_member(reply, "status");
    return set_voice_reply(id, status.value_or("unknown"), list);
}

}  // namespace brek::voice_tool
