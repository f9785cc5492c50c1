#include "user_input/user_input.h"

#include "base/text.h"
#include "tmux/paste.h"

#include <cstdint>
#include <vector>

namespace brek::user_input {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kRule = 0x2500;
constexpr char32_t kEllipsis = 0x2026;

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::u32string strip(std::u32string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != kEsc) {
            out.push_back(s[i]);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == U'[') {
            size_t j = i + 2;
            while (j < s.size() && !is_letter(s[j])) ++j;
            i = j;  // the letter (or the end) is consumed
        }
        // any other follower is handled normally on the next turn
    }
    return out;
}

std::u32string_view trim_start(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}

std::u32string_view trim(std::u32string_view s) {
    s = trim_start(s);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::u32string_view> words(std::u32string_view s) {
    std::vector<std::u32string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::u32string> split_lines(std::string_view pane) {
    std::vector<std::u32string> out;
    for (auto line : text::lines(pane)) out.push_back(text::to_utf32(line));
    return out;
}

bool border(std::u32string_view line) {
    const std::u32string s = strip(line);
    const auto t = trim(s);
    if (t.size() < 4) return false;
    for (char32_t c : t)
        if (c != kRule) return false;
    return true;
}

bool prompt_line(std::u32string_view line) {
    const std::u32string s = strip(line);
    const auto t = trim_start(s);
    return !t.empty() && (t.front() == 0x276F || t.front() == 0x203A);
}

std::optional<int> small_number(std::u32string_view p) {
    if (!p.empty() && p.front() == U'+') p.remove_prefix(1);
    if (p.empty() || p.size() > 3) return std::nullopt;
    int v = 0;
    for (char32_t c : p) {
        if (c < U'0' || c > U'9') return std::nullopt;
        v = v * 10 + static_cast<int>(c - U'0');
    }
    return v <= 255 ? std::optional<int>(v) : std::nullopt;
}

// One SGR parameter list applied to the faint flag.
void apply_sgr(std::u32string_view params, bool& faint) {
    std::vector<std::u32string_view> p;
    if (params.empty()) {
        p.push_back(U"0");
    } else {
        size_t start = 0;
        for (size_t i = 0; i <= params.size(); ++i)
            if (i == params.size() || params[i] == U';') {
                p.push_back(params.substr(start, i - start));
                start = i + 1;
            }
    }
    for (size_t i = 0; i < p.size(); ++i) {
        const auto& q = p[i];
        if (q.empty()) continue;
        if (q == U"0" || q == U"22" || q == U"39") {
            faint = false;
        } else if (q == U"2" || q == U"90") {
            faint = true;
        } else if (q == U"38" && i + 1 < p.size() && p[i + 1] == U"5") {
            const auto n = i + 2 < p.size() ? small_number(p[i + 2]) : std::nullopt;
            faint = n && (*n == 8 || (*n >= 238 && *n <= 250));
            i += 2;
        } else if (q == U"38" && i + 1 < p.size() && p[i + 1] == U"2") {
            std::optional<int> rgb[3];
            for (int k = 0; k < 3; ++k) rgb[k] = i + 2 + k < p.size() ? small_number(p[i + 2 + k]) : std::nullopt;
            faint = rgb[0] && rgb[1] && rgb[2] && *rgb[0] == *rgb[1] && *rgb[1] == *rgb[2] && *rgb[0] >= 90 &&
                    *rgb[0] <= 170;
            i += 4;
        } else if (q.size() == 2 && q.front() == U'3') {
            faint = false;
        }
    }
}

// The visible, non-faint characters of one box line (after the prompt marker in a prompt line).
void append_visible(std::u32string_view line, bool is_prompt, std::u32string& out) {
    bool faint = false;
    bool copying = !is_prompt;
    for (size_t i = 0; i < line.size(); ++i) {
        const char32_t c = line[i];
        if (c == kEsc) {
            if (i + 1 < line.size() && line[i + 1] == U'[') {
                size_t j = i + 2;
                while (j < line.size() && !is_letter(line[j])) ++j;
                if (j < line.size() && line[j] == U'm') apply_sgr(line.substr(i + 2, j - i - 2), faint);
                i = j;
            }
            continue;
        }
        if (!copying) {
            if (c == 0x276F || c == 0x203A) copying = true;
            continue;
        }
        if (!faint) out.push_back(c);
    }
}

std::string collapse(std::u32string_view s) {
    std::u32string out;
    for (auto w : words(s)) {
        if (!out.empty()) out.push_back(U' ');
        out.append(w);
    }
    return text::from_utf32(out);
}

std::u32string without_space(std::u32string_view s) {
    std::u32string out;
    for (char32_t c : s)
        if (!is_space(c)) out.push_back(c);
    return out;
}

bool is_spinner(char32_t c) {
    switch (c) {
        case 0xB7: case 0x2722: case 0x2733: case 0x2736: case 0x273A: case 0x273B: case 0x273D: case 0x274B:
        case U'*': case 0x2217: return true;
        default: return false;
    }
}

bool working_status(std::u32string_view line) {
    auto s = trim_start(line);
    if (s.empty() || !is_spinner(s.front())) return false;
    s = trim_start(s.substr(1));
    const size_t dots = s.find(kEllipsis);
    if (dots == std::u32string_view::npos || dots == 0) return false;
    const auto before = words(s.substr(0, dots));
    if (before.size() > 3) return false;
    const auto after = s.substr(dots + 1);
    if (trim(after).empty() || after.starts_with(U"   ")) return before.size() == 1;
    auto t = trim(after);
    if (t.empty() || t.front() != U'(') return false;
    t = trim_start(t.substr(1));
    return !t.empty() && t.front() >= U'0' && t.front() <= U'9';
}

}  // namespace

std::string_view name(OurTextMatch match) {
    switch (match) {
        case OurTextMatch::Whole: return "Whole";
        case OurTextMatch::Part: return "Part";
        case OurTextMatch::NotOurs: return "NotOurs";
    }
    return "NotOurs";
}

std::string strip_ansi(std::string_view text) { return text::from_utf32(strip(text::to_utf32(text))); }

bool is_border(std::string_view line) { return border(text::to_utf32(line)); }

std::optional<std::string> composer_text(std::string_view pane) {
    const auto lines = split_lines(pane);
    std::vector<size_t> rules;
    for (size_t i = 0; i < lines.size(); ++i)
        if (border(lines[i])) rules.push_back(i);

    std::u32string built;
    if (rules.size() >= 2) {
        const size_t top = rules[rules.size() - 2], bottom = rules.back();
        for (size_t i = top + 1; i < bottom; ++i) {
            built.push_back(U' ');
            append_visible(lines[i], prompt_line(lines[i]), built);
        }
    } else {
        size_t at = lines.size();
        for (size_t i = lines.size(); i-- > 0;)
            if (prompt_line(lines[i])) {
                at = i;
                break;
            }
        if (at == lines.size()) return std::nullopt;
        for (size_t i = at; i < lines.size(); ++i) {
            if (i > at && trim(strip(lines[i])).empty()) break;
            built.push_back(U' ');
            append_visible(lines[i], i == at, built);
        }
    }
    std::string result = collapse(built);
    if (text::ascii_lower(result) == "press up to edit queued messages") return std::string();
    return result;
}

OurTextMatch our_text(std::string_view box, std::string_view message) {
    const size_t chars = std::max<size_t>(1, text::to_utf32(message).size());
    std::string typed;
    for (const auto& chunk : tmux::typed_chunks(message, chars)) typed += chunk;
    const std::u32string a = without_space(text::to_utf32(box));
    const std::u32string b = without_space(text::to_utf32(typed));
    if (a.empty()) return OurTextMatch::NotOurs;
    if (a == b) return OurTextMatch::Whole;
    const std::u32string_view av(a), bv(b);
    if (b.size() >= a.size() && bv.ends_with(av) && av.find(U"[brek-deliveryinbox_id=") != std::u32string_view::npos)
        return OurTextMatch::Whole;
    if (b.size() >= a.size() && bv.starts_with(av)) return OurTextMatch::Part;
    if (a.size() >= 40 && bv.find(av) != std::u32string_view::npos) return OurTextMatch::Part;
    return OurTextMatch::NotOurs;
}

bool pane_busy(std::string_view pane) {
    if (text::ascii_lower(strip_ansi(pane)).find("esc to interrupt") != std::string::npos) return true;
    const auto lines = split_lines(pane);
    size_t last = lines.size();
    for (size_t i = lines.size(); i-- > 0;)
        if (border(lines[i])) {
            last = i;
            break;
        }
    if (last == lines.size()) return false;
    size_t top = last;
    for (size_t i = last; i-- > 0;)
        if (border(lines[i])) {
            top = i;
            break;
        }
    for (size_t i = top >= 8 ? top - 8 : 0; i < lines.size(); ++i) {
        const std::u32string plain = strip(lines[i]);
        if (working_status(plain)) return true;
        const std::string lower = text::ascii_lower(text::from_utf32(plain));
        if (lower.find("press up to edit queued messages") != std::string::npos ||
            lower.find("to send now") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace brek::user_input
