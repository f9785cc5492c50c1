#include "memory_layers/split.h"

#include "memory_layers/chars.h"
#include "memory_layers/keyed.h"
#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <regex>

namespace brek::memory_layers {
namespace {

const std::regex& preamble_rx() {
    static const std::regex rx(R"(^\s*(as of )?\d{1,2} [a-z]{3,9} \d{4}(,?\s~?\d{1,2}:\d{2})?[^:.]{0,40}[:.]\s*)",
                               std::regex::ECMAScript | std::regex::icase);
    return rx;
}

const std::regex& enum_rx() {
    static const std::regex rx(R"((?:^|\s)\(?([1-9])\)\s)", std::regex::ECMAScript);
    return rx;
}

// A letter or digit of any script: ASCII ones, and outside ASCII whatever is
// not white space, punctuation or a symbol block.
bool letter_or_digit(char32_t c) {
    if (c < 0x80) return chars::ascii_alnum(char(c));
    if (text::is_unicode_space(c)) return false;
    if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;                  // Latin-1 signs
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F)) return false;  // punctuation, arrows, symbols
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE10 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF0F)) return false;
    if (c >= 0x1F000) return false;  // pictographs
    return true;
}

std::u32string lower_ascii32(std::u32string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return s;
}

std::string trimmed(std::u32string_view s) { return text::trim(text::from_utf32(s)); }

// Step 3 of the segmenter: sentences end at a full stop and a blank when the
// word before is a real word and a letter or digit follows.
std::vector<std::string> sentences(std::u32string_view t) {
    std::vector<std::string> out;
    std::u32string current;
    for (size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        current += c;
        if (c != U'.' || i + 1 >= t.size() || t[i + 1] != U' ') continue;
        // The word before the full stop: back to the previous white space.
        size_t start = current.size() - 1;
        while (start > 0 && !text::is_unicode_space(current[start - 1])) --start;
        const std::u32string word = current.substr(start, current.size() - 1 - start);
        const auto lower = lower_ascii32(word);
        const bool real_word = word.size() > 2 && word.find(U'.') == std::u32string::npos && lower != U"etc" &&
                               lower != U"approx";
        if (!real_word || i + 2 >= t.size() || !letter_or_digit(t[i + 2])) continue;
        if (auto s = trimmed(current); !s.empty()) out.push_back(std::move(s));
        current.clear();
        ++i;  // the blank
    }
    if (auto s = trimmed(current); !s.empty()) out.push_back(std::move(s));
    return out;
}

// Step 5: a segment splits before every enumeration marker but one at its start.
std::vector<std::string> at_markers(const std::string& segment) {
    std::vector<std::string> out;
    size_t from = 0;
    for (auto it = std::sregex_iterator(segment.begin(), segment.end(), enum_rx()); it != std::sregex_iterator(); ++it) {
        const auto at = size_t(it->position(0));
        if (at == 0) continue;
        if (auto piece = text::trim(std::string_view(segment).substr(from, at - from)); !piece.empty())
            out.push_back(std::move(piece));
        from = at;
    }
    if (auto piece = text::trim(std::string_view(segment).substr(from)); !piece.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace

size_t title_items(std::string_view title) {
    const auto colon = title.find(':');
    if (colon == std::string_view::npos) return 1;
    size_t n = 0;
    std::string_view rest = title.substr(colon + 1);
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != ';' && rest[i] != ',') continue;
        if (!text::trim(rest.substr(start, i - start)).empty()) ++n;
        start = i + 1;
    }
    return std::max<size_t>(n, 1);
}

std::vector<std::string> fact_segments(std::string_view input) {
    std::string t = text::trim(input);
    std::smatch m;
    if (std::regex_search(t, m, preamble_rx())) t = t.substr(size_t(m.length(0)));
    for (auto& c : t)
        if (c == '\n') c = ' ';
    std::vector<std::string> pieces;
    for (const auto& s : sentences(text::to_utf32(t)))
        for (auto& p : at_markers(s)) pieces.push_back(std::move(p));
    std::vector<std::string> out;
    for (auto& p : pieces) {
        if (!out.empty() && chars::count(p) < 25) out.back() += " " + p;
        else out.push_back(std::move(p));
    }
    return out;
}

bool multi_fact(std::string_view title, std::string_view body) {
    if (title_items(title) >= 3) return true;
    const std::string owned(body);
    const auto markers = std::distance(std::sregex_iterator(owned.begin(), owned.end(), enum_rx()), std::sregex_iterator());
    if (markers >= 2) return true;
    return fact_segments(body).size() > 4;
}

std::string slot_guess(std::string_view slot_hint, std::string_view input) {
    static constexpr std::string_view kStop[] = {"the", "and", "for", "not", "yet", "now", "with", "user", "brek"};
    const std::string lower = text::ascii_lower(input);
    std::vector<std::string> words;
    std::string token;
    auto flush = [&] {
        if (token.size() >= 3 && std::find(std::begin(kStop), std::end(kStop), token) == std::end(kStop) &&
            words.size() < 2)
            words.push_back(token);
        token.clear();
    };
    for (char c : lower) {
        if (chars::ascii_alnum(c)) token += c;
        else flush();
    }
    flush();
    std::string key = std::string(slot_hint) + ":";
    if (words.empty()) return key + "fact";
    return key + words[0] + (words.size() > 1 ? "-" + words[1] : "");
}

std::vector<SplitPart> split_proposal(std::string_view title, std::string_view body, std::string_view slot_hint) {
    std::optional<std::string> preamble;
    const std::string t = text::trim(body);
    std::smatch m;
    if (std::regex_search(t, m, preamble_rx())) {
        std::string p = text::trim(m.str(0));
        while (!p.empty() && (p.back() == ':' || p.back() == '.')) p.pop_back();
        preamble = std::move(p);
    }
    const std::string title60 = chars::first(title, 60);
    std::vector<SplitPart> out;
    for (const auto& segment : fact_segments(body)) {
        SplitPart part;
        part.slot_key = slot_guess(slot_hint, segment);
        part.title = chars::first(segment, 70);
        part.body = preamble ? fmt::format("{}: {} (split from \"{}\")", *preamble, segment, title60)
                             : fmt::format("{} (split from \"{}\")", segment, title60);
        out.push_back(std::move(part));
    }
    return out;
}

std::expected<std::vector<int64_t>, std::string> apply_split(sql::Connection& conn, const std::string& table,
                                                            int64_t id, const std::vector<SplitPart>& parts,
                                                            std::optional<int64_t> decided_by, double now) {
    if (auto checked = check_table(table); !checked) return std::unexpected(checked.error().message);
    auto stmt = conn.prepare(fmt::format("SELECT project_id, category, layer, kind, sensitivity, origin, "
                                         "COALESCE(valid_from, created_at) FROM {} WHERE id = ?1",
                                         table));
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error().message);
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error().message);
    if (!*found) return std::unexpected(fmt::format("no memory #{}", id));
    const int64_t project_id = stmt->int64(0);
    const std::string category = stmt->text(1);
    std::string layer = stmt->text(2);
    if (layer.empty()) layer = layer_for_category(category);
    const auto kind = stmt->text_opt(3);
    const auto sensitivity = stmt->text_opt(4);
    const auto origin = stmt->text_opt(5);
    const double valid_from = stmt->real(6);
    stmt->reset();
    if (parts.size() < 2) return std::unexpected(std::string("a split needs at least two parts"));

    std::vector<int64_t> ids;
    for (const auto& part : parts) {
        KeyedFact fact;
        fact.project_id = project_id;
        fact.category = category;
        fact.title = part.title;
        fact.body = part.body;
        fact.layer = layer;
        fact.status = "confirmed";
        fact.slot_key = part.slot_key;
        if (kind && !kind->empty()) fact.kind = kind;
        if (sensitivity && !sensitivity->empty()) fact.sensitivity = sensitivity;
        fact.origin = origin;
        fact.source_ref = fmt::format("split:{}", id);
        fact.valid_from = valid_from;
        fact.written_by = decided_by;
        auto outcome = write_keyed(conn, table, fact, now);
        if (!outcome) return std::unexpected(outcome.error().message);
        if (const auto* in = std::get_if<Inserted>(&*outcome)) ids.push_back(in->id);
        else if (const auto* re = std::get_if<Replaced>(&*outcome)) ids.push_back(re->id);
        else if (const auto* c = std::get_if<Conflict>(&*outcome))
            return std::unexpected(fmt::format("slot {} conflicts with #{}", part.slot_key, c->existing_id));
        else return std::unexpected(std::string("a part looks like a secret; not written"));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        auto decided = decide_link(conn, table, id, ids[i], "replaces_part", fmt::format("part {}", i + 1), now,
                                   int64_t(ids.size()), true, decided_by);
        if (!decided) return std::unexpected(decided.error());
    }
    return ids;
}

}  // namespace brek::memory_layers
