#include "pane_screen/picker.h"

#include "pane_screen/text32.h"

#include <algorithm>

namespace brek::pane_screen {

using namespace detail;

namespace {

constexpr View kSliderGlyphs = U"\u25D0\u25D1\u25D2\u25D3\u25CF\u25CB\u25D4\u25D5\u25CC ";
constexpr char32_t kSubmenu = U'\u25B8';
constexpr View kNearRuleChars = U"\u2594\u2500\u2501";
constexpr char32_t kSearchMark = U'\u2315';

struct Parts {
    bool marked = false;
    bool is_option = false;
    bool submenu = false;
    int col = 0;
    Text text;
};

std::optional<Parts> parts32(View line) {
    size_t i = 0;
    while (i < line.size() && line[i] == U' ') ++i;
    if (i >= line.size()) return std::nullopt;
    Parts p;
    auto skipSpaces = [&] {
        while (i < line.size() && line[i] == U' ') ++i;
    };
    if (one_of(line[i], kCursorMarks)) {
        p.marked = true;
        ++i;
        skipSpaces();
    }
    if (i < line.size() && line[i] == kSubmenu) {
        p.submenu = true;
        ++i;
        skipSpaces();
    }
    size_t d = i;
    while (d < line.size() && d - i < 3 && line[d] >= U'0' && line[d] <= U'9') ++d;
    bool numbered = false;
    if (d > i && d + 1 < line.size() && (line[d] == U'.' || line[d] == U')') && line[d + 1] == U' ') {
        numbered = true;
        i = d + 1;
        skipSpaces();
    }
    const View rest = line.substr(std::min(i, line.size()));
    p.text = Text(trim(rest));
    if (p.text.empty()) return std::nullopt;
    p.col = int(i);
    p.is_option = p.marked || p.submenu || numbered;
    return p;
}

bool picker_hint32(View line) {
    return contains_any(lower(line), {U"esc to cancel", U"esc to close", U"esc to go back", U"esc to exit",
                                      U"enter to select", U"enter to confirm"});
}

bool wrapped_hint32(View line) {
    const View t = trim(line);
    if (!contains(t, U" \u00B7 ") || !contains(t, U" to ")) return false;
    auto p = parts32(line);
    return !p || !p->is_option;
}

std::optional<std::pair<bool, int>> more32(View line) {
    const View t = trim(line);
    if (t.empty() || (t[0] != U'\u2191' && t[0] != U'\u2193')) return std::nullopt;
    std::vector<Text> pieces;
    Text cur;
    for (char32_t c : t.substr(1)) {
        if (c == U' ') {
            if (!cur.empty()) pieces.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) pieces.push_back(std::move(cur));
    if (pieces.size() != 2 || pieces[1] != U"more" || pieces[0].empty() || pieces[0].size() > 9) return std::nullopt;
    int n = 0;
    for (char32_t c : pieces[0]) {
        if (c < U'0' || c > U'9') return std::nullopt;
        n = n * 10 + int(c - U'0');
    }
    return std::pair{t[0] == U'\u2191', n};
}

bool box_edge(View line) {
    const View t = trim(line);
    if (t.empty()) return false;
    return (t.front() == U'\u256D' && t.back() == U'\u256E') || (t.front() == U'\u2570' && t.back() == U'\u256F');
}

bool near_rule(View line) {
    const View t = trim(line);
    size_t n = 0;
    for (char32_t c : t) n += one_of(c, kNearRuleChars);
    return n >= 20 && n * 2 >= t.size();
}

bool rule32(View line) { return is_rule(u8(line)); }

// Label and detail of a row's text, with its check mark read and removed.
PickerOption row_option(View text, bool submenu) {
    PickerOption o;
    const size_t gap = text.find(U"  ");
    Text label(gap == View::npos ? text : text.substr(0, gap));
    if (gap != View::npos) o.detail = u8(trim(text.substr(gap)));
    if (contains(label, U"\u2714") || contains(label, U"\u2713")) {
        o.current = true;
        std::erase_if(label, [](char32_t c) { return c == U'\u2714' || c == U'\u2713'; });
        label = Text(trim(label));
    }
    o.label = u8(label);
    o.submenu = submenu;
    return o;
}

void tail32(View line, PanePicker& picker) {
    const View t = trim(line);
    if (t.empty() || rule32(t)) return;
    if (!contains(t, U"\u2190/\u2192") && !contains(t, U"\u2190 \u2192") && !contains(lower(t), U"to adjust")) {
        picker.notes.push_back(u8(t));
        return;
    }
    size_t i = 0;
    while (i < t.size() && one_of(t[i], kSliderGlyphs)) ++i;
    const View rest = t.substr(i);
    size_t cut = View::npos;
    for (View marker : {View(U"\u2190/\u2192 to adjust"), View(U"\u2190 \u2192 to adjust"), View(U"to adjust"),
                        View(U"\u2190/\u2192"), View(U"\u2190 \u2192")}) {
        cut = rest.find(marker);
        if (cut != View::npos) break;
    }
    picker.slider = u8(trim(cut == View::npos ? rest : rest.substr(0, cut)));
}

// Each line's parts, and the first marked line (-1 when none is marked).
std::pair<std::vector<std::optional<Parts>>, int> marked_parts32(const std::vector<Text>& lines) {
    std::vector<std::optional<Parts>> parts;
    for (const auto& l : lines) parts.push_back(parts32(l));
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i] && parts[i]->marked) return {std::move(parts), int(i)};
    return {std::move(parts), -1};
}

bool grouped32(const std::vector<Text>& lines, View hint) {
    const auto [parts, m] = marked_parts32(lines);
    if (m < 0) return false;
    for (const auto& p : parts)
        if (p && p->is_option && !p->marked && !p->submenu) return false;
    for (const auto& l : lines)
        if (more32(l)) return true;
    if (contains(lower(hint), U"to search")) return true;
    const int col = parts[size_t(m)]->col;
    for (int i = 0; i < int(lines.size()); ++i) {
        if (i == m || !parts[size_t(i)] || parts[size_t(i)]->col != col) continue;
        for (int k = std::min(i, m); k <= std::max(i, m); ++k)
            if (blank(lines[size_t(k)])) return true;
    }
    return false;
}

std::optional<PanePicker> parse_grouped32(const std::vector<Text>& lines, PanePicker picker) {
    const auto [parts, m] = marked_parts32(lines);
    if (m < 0) return std::nullopt;
    const int col = parts[size_t(m)]->col;

    std::vector<std::vector<int>> blocks;
    int markedBlock = -1;
    for (int i = 0; i < int(lines.size()); ++i) {
        if (blank(lines[size_t(i)])) continue;
        if (i == 0 || blank(lines[size_t(i - 1)])) blocks.emplace_back();
        blocks.back().push_back(i);
        if (i == m) markedBlock = int(blocks.size()) - 1;
    }
    auto joins = [&](int block) {
        const int head = blocks[size_t(block)].front();
        const auto& p = parts[size_t(head)];
        return (p && (p->marked || p->col == col)) || more32(lines[size_t(head)]).has_value();
    };
    int lo = markedBlock, hi = markedBlock;
    while (lo > 0 && joins(lo - 1)) --lo;
    while (hi + 1 < int(blocks.size()) && joins(hi + 1)) ++hi;

    std::vector<std::string> headings;
    for (int b = 0; b < lo; ++b)
        for (int i : blocks[size_t(b)]) headings.push_back(u8(trim(lines[size_t(i)])));

    for (int b = lo; b <= hi; ++b) {
        std::vector<int> rows = blocks[size_t(b)];
        while (!rows.empty()) {
            auto more = more32(lines[size_t(rows.front())]);
            if (!more) break;
            (more->first ? picker.more_above : picker.more_below) = more->second;
            rows.erase(rows.begin());
        }
        if (rows.empty()) continue;
        const auto& head = parts[size_t(rows.front())];
        if (!head) continue;
        if (picker.search && rows.size() == 1 && blocks[size_t(markedBlock)].size() > 1 && !head->marked) {
            headings.push_back(u8(head->text));  // a group caption in a searchable list
            continue;
        }
        PickerOption o = row_option(head->text, head->submenu);
        for (size_t k = 1; k < rows.size(); ++k) o.sub.push_back(u8(trim(lines[size_t(rows[k])])));
        if (std::find(rows.begin(), rows.end(), m) != rows.end()) picker.selected = int(picker.options.size());
        picker.options.push_back(std::move(o));
    }
    if (!headings.empty()) {
        picker.title = headings.front();
        picker.subtitle.assign(headings.begin() + 1, headings.end());
    }
    for (int b = hi + 1; b < int(blocks.size()); ++b)
        for (int i : blocks[size_t(b)]) tail32(lines[size_t(i)], picker);

    const size_t n = picker.options.size();
    const bool hidden = picker.search.has_value() || picker.more_above + picker.more_below >= 1;
    if ((n >= 1 && hidden) || n >= 2) return picker;
    return std::nullopt;
}

}  // namespace

bool is_picker_hint(std::string_view line) { return picker_hint32(u32(line)); }
bool is_wrapped_hint(std::string_view line) { return wrapped_hint32(u32(line)); }

std::optional<OptionParts> option_parts(std::string_view line) {
    auto p = parts32(u32(line));
    if (!p) return std::nullopt;
    return OptionParts{p->marked, p->is_option, p->submenu, p->col, u8(p->text)};
}

std::optional<std::pair<bool, int>> more_count(std::string_view line) { return more32(u32(line)); }

void add_tail(std::string_view line, PanePicker& picker) { tail32(u32(line), picker); }

bool grouped(const std::vector<std::string>& lines, std::string_view hint) {
    return grouped32(u32_lines(lines), u32(hint));
}

std::optional<PanePicker> parse_grouped(const std::vector<std::string>& lines, PanePicker picker) {
    return parse_grouped32(u32_lines(lines), std::move(picker));
}

std::optional<std::string> key_bytes(std::string_view name) {
    Text n = lower(u32(name));
    for (size_t at; (at = n.find(U"press ")) != Text::npos;) n.erase(at, 6);
    if (n == U"enter" || n == U"return" || n == U"\u23CE" || n == U"\u21B5") return "\r";
    if (n == U"esc" || n == U"escape") return "\x1b";
    if (n == U"tab") return "\t";
    if (n == U"shift+tab") return "\x1b[Z";
    if (n == U"space") return " ";
    if (n.size() == 1 && ((n[0] >= U'a' && n[0] <= U'z') || (n[0] >= U'0' && n[0] <= U'9')))
        return std::string(1, char(n[0]));
    return std::nullopt;
}

std::vector<PickerKey> hint_keys(std::string_view hint) {
    std::vector<PickerKey> keys;
    const Text h = u32(hint);
    size_t from = 0;
    while (from <= h.size()) {
        size_t dot = h.find(U'\u00B7', from);
        if (dot == Text::npos) dot = h.size();
        const View piece = trim(View(h).substr(from, dot - from));
        from = dot + 1;
        const size_t to = piece.find(U" to ");
        if (piece.empty() || to == View::npos) continue;
        const Text name(trim(piece.substr(0, to)));
        const Text action(trim(piece.substr(to + 4)));
        if (name == U"\u2190/\u2192" && lower(action).starts_with(U"switch")) {
            keys.push_back({"\u2190", "previous tab", "\x1b[D"});
            keys.push_back({"\u2192", "next tab", "\x1b[C"});
            continue;
        }
        auto bytes = key_bytes(u8(name));
        if (bytes && !action.empty()) keys.push_back({u8(name), u8(action), *bytes});
    }
    return keys;
}

std::optional<PanePicker> parse_picker(const std::vector<std::string>& input) {
    std::vector<Text> L;
    L.reserve(input.size());
    for (const auto& l : input) L.push_back(u32(clean(l)));
    while (!L.empty() && blank(L.back())) L.pop_back();
    if (L.empty()) return std::nullopt;

    int h = -1;
    int failed = 0;
    for (int i = int(L.size()) - 1; i >= 0; --i) {
        if (blank(L[size_t(i)])) continue;
        if (picker_hint32(L[size_t(i)])) {
            h = i;
            break;
        }
        if (++failed == 4) return std::nullopt;
    }
    if (h < 0) return std::nullopt;
    Text hint(trim(L[size_t(h)]));
    if (h > 0 && wrapped_hint32(L[size_t(h - 1)])) {
        hint = Text(trim(L[size_t(h - 1)])) + U" " + hint;
        --h;
    }

    int start = h;
    for (int i = h - 1; i >= 0; --i) {
        const Text& line = L[size_t(i)];
        if ((rule32(line) || near_rule(line)) && !box_edge(line)) break;
        start = i;
        if (h - start >= 60) break;
    }

    PanePicker picker;
    std::vector<Text> body;
    for (int i = start; i < h; ++i) {
        const Text& line = L[size_t(i)];
        if (box_edge(line)) continue;
        const View t = trim(line);
        if (!t.empty() && t.front() == kSearchMark) {
            const View q = trim(t.substr(1));
            picker.search = (q == U"Search\u2026" || q == U"Search...") ? std::string() : u8(q);
            continue;
        }
        body.push_back(line);
    }
    picker.keys = hint_keys(u8(hint));

    if (grouped32(body, hint))
        if (auto g = parse_grouped32(body, picker)) return g;

    std::vector<std::optional<Parts>> parts;
    for (const auto& l : body) parts.push_back(parts32(l));
    int m = -1;
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i] && parts[i]->marked) {
            m = int(i);
            break;
        }
    if (m < 0) {
        std::vector<Text> texts;
        for (const auto& l : body)
            if (!blank(l)) texts.emplace_back(trim(l));
        if (texts.empty()) return std::nullopt;
        picker.title = u8(texts.front());
        for (size_t i = 1; i < texts.size(); ++i) tail32(texts[i], picker);
        return picker;
    }
    const int col = parts[size_t(m)]->col;
    auto inBlock = [&](int i) { return parts[size_t(i)] && (parts[size_t(i)]->is_option || parts[size_t(i)]->col == col); };
    int lo = m, hi = m;
    while (lo > 0 && inBlock(lo - 1)) --lo;
    while (hi + 1 < int(body.size()) && inBlock(hi + 1)) ++hi;
    for (int i = lo; i <= hi; ++i) {
        picker.options.push_back(row_option(parts[size_t(i)]->text, parts[size_t(i)]->submenu));
        if (i == m) picker.selected = i - lo;
    }
    bool titled = false;
    for (int i = 0; i < lo; ++i) {
        if (blank(body[size_t(i)])) continue;
        (titled ? picker.subtitle.emplace_back() : picker.title) = u8(trim(body[size_t(i)]));
        titled = true;
    }
    for (int i = hi + 1; i < int(body.size()); ++i) tail32(body[size_t(i)], picker);
    if (picker.selected && picker.options.size() < 2) {
        picker.options.clear();
        picker.selected.reset();
    }
    return picker;
}

PanePicker picker_from_prompt(const PanePrompt& prompt) {
    PanePicker p;
    if (!prompt.context.empty()) {
        p.title = prompt.context.front();
        p.subtitle.assign(prompt.context.begin() + 1, prompt.context.end());
        p.subtitle.push_back(prompt.question);
    } else {
        p.title = prompt.question;
    }
    for (const auto& o : prompt.options) p.options.push_back(PickerOption{o.label, o.detail, false, false, {}});
    p.selected = prompt.selected;
    p.keys = {PickerKey{"Esc", "cancel", "\x1b"}};
    p.is_question = true;
    return p;
}

std::string PanePicker::identity() const {
    std::string out = title;
    for (const auto& o : options) {
        out += '\x1f';
        out += o.label;
    }
    return out;
}

std::optional<PickerKey> PanePicker::cancel_key() const {
    for (const auto& k : keys)
        if (lower(u32(k.action)).starts_with(U"cancel") || k.bytes == "\x1b") return k;
    return std::nullopt;
}

std::optional<PickerKey> PanePicker::session_only_key() const {
    for (const auto& k : keys)
        if (contains_any(lower(u32(k.action)), {U"session only", U"this session"})) return k;
    return std::nullopt;
}

std::optional<std::string> PanePicker::effort() const {
    if (!slider) return std::nullopt;
    const Text s = lower(u32(*slider));
    const size_t at = s.find(U" effort");
    if (at == Text::npos) return std::nullopt;
    Text last, cur;
    for (char32_t c : View(s).substr(0, at)) {
        if (c == U' ') {
            if (!cur.empty()) last = cur;
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) last = cur;
    if (last.empty()) return std::nullopt;
    return u8(last);
}

bool is_sheet_command(std::string_view command) {
    return command == "/rewind" || command == "/resume" || command == "/continue" || command == "/checkpoint";
}

}  // namespace brek::pane_screen
