#include "recall_text/recall_text.h"

#include "base/text.h"
#include "session_target/unicode.h"

#include <algorithm>
#include <array>

namespace brek::recall_text {

namespace {

namespace uni = session_target::unicode;

std::string_view skip_space(std::string_view s) {
    size_t i = 0, len = 0;
    while (i < s.size()) {
        if (!text::is_unicode_space(uni::decode(s, i, len))) break;
        i += len;
    }
    return s.substr(i);
}

bool removed_tag(std::string_view inner) {
    const std::string t = text::ascii_lower(text::trim_unicode(inner));
    return t.starts_with("voice:") || t.starts_with("stt:") || t.starts_with("mesh:") || t.starts_with("brek-delivery") ||
           t == "no reply needed";
}

void strip_line(std::string_view line, std::string& out) {
    const std::string_view t = skip_space(line);
    if (text::ascii_lower(t.substr(0, 14)) == "[brek-delivery") return;
    if (t.starts_with("[brek] The user is now on ")) return;
    size_t at = 0;
    while (true) {
        const size_t open = line.find('[', at);
        if (open == std::string_view::npos) break;
        out.append(line.substr(at, open - at));
        const size_t close = line.find(']', open + 1);
        if (close != std::string_view::npos && removed_tag(line.substr(open + 1, close - open - 1))) {
            out += ' ';
            at = close + 1;
        } else {
            out += '[';
            at = open + 1;
        }
    }
    out.append(line.substr(at));
    out += '\n';
}

constexpr std::array<std::string_view, 19> kTrivial{"ok",   "go",   "do",    "it",     "yes",    "yep",     "you",
                                                    "got",  "now",  "okay",  "sure",   "next",   "cool",    "nice",
                                                    "thank", "great", "thanks", "please", "continue"};

}  // namespace

std::string strip_tags(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (auto line : text::lines(input)) strip_line(line, out);
    std::string joined;
    for (auto word : text::unicode_words(out)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    return joined;
}

bool is_system_notice(std::string_view input) {
    std::string_view s = skip_space(input);
    while (true) {
        if (s.empty() || s.front() != '[') return false;
        const size_t close = s.find(']', 1);
        if (close == std::string_view::npos) return false;
        const std::string tag = text::ascii_lower(s.substr(1, close - 1));
        if (tag.empty()) return false;
        if (tag.starts_with("voice:")) return text::trim_unicode(std::string_view(tag).substr(6)) != "transcript";
        if (!tag.starts_with("mesh:") && tag != "no reply needed") return false;
        s = skip_space(s.substr(close + 1));
    }
}

std::optional<std::string> recall_text(std::string_view input) {
    if (is_system_notice(input)) return std::nullopt;
    return strip_tags(input);
}

bool is_trivial(std::string_view input) {
    const std::string stripped = strip_tags(input);
    std::string lowered;
    size_t i = 0, len = 0;
    while (i < stripped.size()) {
        uni::append(lowered, uni::lower(uni::decode(stripped, i, len)));
        i += len;
    }
    const auto words = text::unicode_words(lowered);
    if (words.empty() || words.size() > 4) return false;
    for (auto word : words) {
        std::u32string w = text::to_utf32(word);
        auto keep = [](char32_t c) { return uni::is_alnum(c); };
        auto first = std::find_if(w.begin(), w.end(), keep);
        auto last = std::find_if(w.rbegin(), w.rend(), keep).base();
        if (first >= last) continue;  // only punctuation or emoji
        const std::string core = text::from_utf32(std::u32string(first, last));
        if (std::find(kTrivial.begin(), kTrivial.end(), core) == kTrivial.end()) return false;
    }
    return true;
}

}  // namespace brek::recall_text
