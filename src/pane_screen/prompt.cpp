#include "pane_screen/prompt.h"

#include "pane_screen/text32.h"

namespace brek::pane_screen {

using namespace detail;

namespace {

constexpr View kBoxEdges = U"\u2502\u2503\u2551|";
constexpr View kRuleChars = U"\u2500\u2501\u2550\u256D\u256E\u2570\u256F\u250C\u2510\u2514\u2518-\u254C\u2504\u2594\u2581 ";

Text clean32(View line) {
    Text s(line);
    while (!s.empty() && s.back() == U' ') s.pop_back();
    const size_t first = s.find_first_not_of(U' ');
    if (first != Text::npos && one_of(s[first], kBoxEdges)) s.erase(0, first + 1);
    if (!s.empty() && one_of(s.back(), kBoxEdges)) s.pop_back();
    while (!s.empty() && s.back() == U' ') s.pop_back();
    return s;
}

bool rule32(View line) {
    const View t = trim(line);
    if (t.size() < 3) return false;
    for (char32_t c : t)
        if (!one_of(c, kRuleChars)) return false;
    return true;
}

bool hint32(View line) {
    return contains_any(lower(line), {U"esc to", U"enter to", U"to navigate", U"tab to", U"ctrl+", U"press enter"});
}

bool menu_hint32(View line) {
    return contains_any(lower(line), {U"enter to confirm", U"enter to select", U"esc to cancel"});
}

struct Numbered {
    int number = 0;
    Text label;
    bool marked = false;
};

std::optional<Numbered> option32(View line) {
    size_t i = 0;
    while (i < line.size() && line[i] == U' ') ++i;
    Numbered out;
    if (i < line.size() && one_of(line[i], kCursorMarks)) {
        out.marked = true;
        ++i;
        while (i < line.size() && line[i] == U' ') ++i;
    }
    const size_t digits = i;
    while (i < line.size() && line[i] >= U'0' && line[i] <= U'9') ++i;
    const size_t n = i - digits;
    if (n < 1 || n > 2) return std::nullopt;
    for (size_t k = digits; k < i; ++k) out.number = out.number * 10 + int(line[k] - U'0');
    if (out.number < 1) return std::nullopt;
    if (i + 1 >= line.size() || line[i] != U'.' || line[i + 1] != U' ') return std::nullopt;
    out.label = Text(trim(line.substr(i + 2)));
    if (out.label.empty()) return std::nullopt;
    return out;
}

std::optional<std::pair<int, Text>> bare_marked32(View line) {
    const int d = leading_spaces(line);
    size_t i = size_t(d);
    if (i >= line.size() || !one_of(line[i], kCursorMarks)) return std::nullopt;
    ++i;
    int b = 0;
    while (i < line.size() && line[i] == U' ') ++i, ++b;
    if (b == 0) return std::nullopt;
    Text label(trim(line.substr(i)));
    if (label.empty()) return std::nullopt;
    return std::pair{d + 1 + b, std::move(label)};
}

// Cleaned lines without the blank ones at the bottom.
std::vector<Text> prepared(const std::vector<std::string>& lines) {
    std::vector<Text> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(clean32(u32(l)));
    while (!out.empty() && blank(out.back())) out.pop_back();
    return out;
}

PromptOption make_option(int number, View label, View detail) {
    return PromptOption{number, u8(label), u8(detail)};
}

std::optional<PanePrompt> unnumbered(const std::vector<Text>& L) {
    const int n = int(L.size());
    int i = n - 1;
    int hints = 0;
    bool menu = false;
    for (; i >= 0; --i) {
        const Text& line = L[size_t(i)];
        if (blank(line) || rule32(line)) continue;
        if (hint32(line)) {
            // Screens that take typed text are searchable pickers, not prompts.
            if (contains_any(lower(line), {U"type to", U"to search", U"to preview"})) return std::nullopt;
            ++hints;
            menu = menu || menu_hint32(line);
            continue;
        }
        break;
    }
    if (i < 0) return std::nullopt;
    const int bottom = i;
    if (hints >= 7 || !menu || bottom == 0) return std::nullopt;

    int top = bottom;
    while (top > 0) {
        const Text& above = L[size_t(top - 1)];
        if (blank(above) || rule32(above) || hint32(above)) break;
        --top;
    }
    int marked = -1;
    std::pair<int, Text> mark;
    for (int r = top; r <= bottom; ++r) {
        if (auto m = bare_marked32(L[size_t(r)])) {
            if (marked >= 0) return std::nullopt;
            marked = r;
            mark = std::move(*m);
        }
    }
    if (marked < 0) return std::nullopt;
    const int col = mark.first;
    int first = marked, last = marked;
    while (first > top && leading_spaces(L[size_t(first - 1)]) == col) --first;
    while (last < bottom && leading_spaces(L[size_t(last + 1)]) == col) ++last;
    const int count = last - first + 1;
    if (last != bottom || count < 2 || count > 9) return std::nullopt;

    PanePrompt prompt;
    for (int r = first; r <= last; ++r) {
        const Text label = r == marked ? mark.second : Text(trim(L[size_t(r)]));
        // A numbered list drawn with a cursor belongs to the numbered reading.
        if (option32(U" " + label)) return std::nullopt;
        prompt.options.push_back(make_option(r - first + 1, label, U""));
    }
    prompt.selected = marked - first;

    std::vector<Text> above;
    for (int r = first - 1, walked = 0; r >= 0 && walked < 20; --r, ++walked) {
        if (rule32(L[size_t(r)])) break;
        above.insert(above.begin(), Text(trim(L[size_t(r)])));
    }
    std::vector<std::vector<Text>> paragraphs;
    bool open = false;
    for (auto& line : above) {
        if (line.empty()) {
            open = false;
            continue;
        }
        if (!open) paragraphs.emplace_back();
        open = true;
        paragraphs.back().push_back(line);
    }
    if (paragraphs.empty()) return std::nullopt;
    auto joined = [](const std::vector<Text>& p) {
        Text s;
        for (const auto& l : p) {
            if (!s.empty()) s += U' ';
            s += l;
        }
        return s;
    };
    size_t q = paragraphs.size() - 1;
    for (size_t k = paragraphs.size(); k-- > 0;)
        if (contains(joined(paragraphs[k]), U"?")) {
            q = k;
            break;
        }
    prompt.question = u8(joined(paragraphs[q]));
    for (size_t k = 0; k < paragraphs.size(); ++k)
        if (k != q)
            for (const auto& l : paragraphs[k]) prompt.context.push_back(u8(l));
    return prompt;
}

}  // namespace

std::string clean(std::string_view line) { return u8(clean32(u32(line))); }
bool is_rule(std::string_view line) { return rule32(u32(line)); }
bool is_hint(std::string_view line) { return hint32(u32(line)); }
bool is_menu_hint(std::string_view line) { return menu_hint32(u32(line)); }
int indent(std::string_view line) { return leading_spaces(u32(line)); }

std::optional<NumberedOption> option(std::string_view line) {
    auto o = option32(u32(line));
    if (!o) return std::nullopt;
    return NumberedOption{o->number, u8(o->label), o->marked};
}

std::optional<std::pair<int, std::string>> bare_marked(std::string_view line) {
    auto m = bare_marked32(u32(line));
    if (!m) return std::nullopt;
    return std::pair{m->first, u8(m->second)};
}

std::optional<PanePrompt> parse_prompt(const std::vector<std::string>& lines) {
    const std::vector<Text> L = prepared(lines);
    const int n = int(L.size());
    if (n == 0) return std::nullopt;

    int markedLine = -1;
    Numbered marked;
    for (int i = n - 1; i >= std::max(0, n - 40); --i) {
        auto o = option32(L[size_t(i)]);
        if (o && o->marked) {
            markedLine = i;
            marked = std::move(*o);
            break;
        }
    }
    if (markedLine < 0) return unnumbered(L);

    // The walk up to answer 1 must meet every lower number in turn.
    int start = markedLine;
    if (marked.number > 1) {
        int expected = marked.number - 1;
        bool found = false;
        for (int i = markedLine - 1, walked = 0; i >= 0 && walked < 40; --i, ++walked) {
            const Text& line = L[size_t(i)];
            if (auto o = option32(line)) {
                if (o->number != expected) return std::nullopt;
                start = i;
                if (expected == 1) {
                    found = true;
                    break;
                }
                --expected;
            } else if (rule32(line)) {
                return std::nullopt;
            }
        }
        if (!found) return std::nullopt;
    }

    PanePrompt prompt;
    std::optional<int> selected;
    int lastLine = start;
    for (int i = start; i < n;) {
        const Text& line = L[size_t(i)];
        if (auto o = option32(line)) {
            if (o->number != int(prompt.options.size()) + 1) break;
            if (o->marked) selected = int(prompt.options.size());
            prompt.options.push_back(make_option(o->number, o->label, U""));
            lastLine = i++;
            continue;
        }
        if (!blank(line) && !rule32(line)) {
            if (hint32(line) || leading_spaces(line) == 0) break;
            auto& detail = prompt.options.back().detail;
            if (!detail.empty()) detail += ' ';
            detail += u8(trim(line));
            lastLine = i++;
            continue;
        }
        int j = i + 1;
        while (j < n && (blank(L[size_t(j)]) || rule32(L[size_t(j)]))) ++j;
        if (j >= n) break;
        auto next = option32(L[size_t(j)]);
        if (!next || next->number != int(prompt.options.size()) + 1) break;
        i = j;
    }
    if (prompt.options.size() < 2 || !selected) return std::nullopt;
    prompt.selected = *selected;

    // Only hints may follow the answers: a numbered list in the agent's prose is no prompt.
    int below = 0;
    for (int i = lastLine + 1; i < n; ++i) {
        const Text& line = L[size_t(i)];
        if (blank(line)) continue;
        if (++below > 6) return std::nullopt;
        const bool hintLike = contains_any(lower(line), {U"esc to", U"enter to", U"to navigate", U"tab to", U"ctrl+",
                                                         U"press enter"}) ||
                              rule32(line) || contains_any(line, {U"\u2610", U"\u2714", U"\u2612", U"Submit"});
        if (!hintLike) return std::nullopt;
    }

    int q = start - 1;
    while (q >= 0 && blank(L[size_t(q)])) --q;
    if (q < 0 || rule32(L[size_t(q)])) return std::nullopt;
    prompt.question = u8(trim(L[size_t(q)]));

    std::vector<std::string> context;
    for (int i = q - 1, walked = 0; i >= 0 && walked < 10; --i, ++walked) {
        const Text& line = L[size_t(i)];
        if (rule32(line)) break;
        if (blank(line)) {
            if (!context.empty() && i > 0 && blank(L[size_t(i - 1)])) break;
            continue;
        }
        context.insert(context.begin(), u8(trim(line)));
    }
    prompt.context = std::move(context);
    return prompt;
}

std::optional<PanePrompt> parse_unnumbered(const std::vector<std::string>& lines) {
    const std::vector<Text> L = prepared(lines);
    if (L.empty()) return std::nullopt;
    return unnumbered(L);
}

bool PanePrompt::is_permission() const {
    const Text q = lower(u32(question));
    const bool asks = contains_any(q, {U"proceed", U"allow", U"approve"}) || q.starts_with(U"do you want");
    return asks && !options.empty() && lower(u32(options.front().label)).starts_with(U"yes");
}

std::string PanePrompt::identity() const {
    std::string out = question;
    for (const auto& o : options) {
        out += '\x1f';
        out += o.label;
    }
    return out;
}

std::optional<bool> bypasses_permissions(const std::vector<std::string>& lines) {
    const size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
    bool mode_off = false;
    for (size_t i = from; i < lines.size(); ++i) {
        const Text l = lower(u32(lines[i]));
        if (contains(l, U"bypass permissions on")) return true;
        mode_off = mode_off || contains_any(l, {U"accept edits on", U"plan mode on", U"? for shortcuts"});
    }
    if (mode_off) return false;
    if (auto p = parse_prompt(lines); p && p->is_permission()) return false;
    return std::nullopt;
}

std::vector<std::string> answer_keys(int from, int to, bool application_cursor) {
    std::vector<std::string> keys;
    const std::string up = application_cursor ? "\x1bOA" : "\x1b[A";
    const std::string down = application_cursor ? "\x1bOB" : "\x1b[B";
    for (int i = 0; i < std::abs(to - from); ++i) keys.push_back(to < from ? up : down);
    keys.push_back("\r");
    return keys;
}

}  // namespace brek::pane_screen
