#include "resting/resting.h"

#include "base/text.h"
#include "tmux/panes.h"

#include <chrono>
#include <vector>

namespace brek::resting {

namespace {

constexpr char kEsc = '\x1b';
constexpr double kRecentActivitySeconds = 120.0;

// SGR parameters: the dim flag after them, given the flag before.
bool dim_after(std::string_view params, bool dim) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t semi = params.find(';', start);
        parts.push_back(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto p = parts[i];
        if (p.empty() || p == "0" || p == "22") {
            dim = false;
        } else if (p == "2") {
            dim = true;
        } else if (p == "38" || p == "48" || p == "58") {
            // Extended colours: 5;n or 2;r;g;b follow and are no attributes of their own.
            i += (i + 1 < parts.size() && parts[i + 1] == "2") ? 4 : 2;
        }
    }
    return dim;
}

std::string lower_ascii(std::string_view s) { return text::ascii_lower(s); }

}  // namespace

std::string screen_text(std::string_view s, bool keep_dim) {
    std::string out;
    out.reserve(s.size());
    bool dim = false;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c != kEsc) {
            if (keep_dim || !dim || c == '\n') out += c;
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) break;  // a lone ESC at the very end
        const char next = s[i + 1];
        if (next == '[') {
            size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
            if (j >= s.size()) break;  // unfinished: dropped with the rest
            if (s[j] == 'm') dim = dim_after(s.substr(i + 2, j - (i + 2)), dim);
            i = j + 1;
        } else if (next == ']') {
            size_t j = i + 2;
            while (j < s.size() && s[j] != '\a' && !(s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
            if (j >= s.size()) break;  // no terminator: the rest is the command
            i = j + (s[j] == '\a' ? 1 : 2);
        } else {
            i += 2;
        }
    }
    return out;
}

std::string undimmed_text(std::string_view captured) { return screen_text(captured, false); }

bool pane_shows_idle_agent(std::string_view captured) {
    if (lower_ascii(screen_text(captured, true)).find("esc to interrupt") != std::string::npos) return false;
    const std::string plain = undimmed_text(captured);
    const bool hint = plain.find("? for shortcuts") != std::string::npos ||
                      plain.find("\u23f5\u23f5") != std::string::npos ||
                      plain.find("shift+tab to cycle") != std::string::npos;

    const auto lines = text::lines(plain);
    for (size_t k = lines.size(); k-- > 0;) {
        const std::string_view line = text::trim_unicode(lines[k]);
        for (std::string_view marker : {"\u2502 >", "\u276f", "\u203a", ">"}) {
            if (!line.starts_with(marker)) continue;
            const std::string_view after = line.substr(marker.size());
            if (!after.empty()) {
                // The marker runs on into a word ("a>b", ">foo"): not an input line.
                char32_t ch = 0;
                const auto* bytes = reinterpret_cast<const unsigned char*>(after.data());
                const size_t n = text::decode_utf8(bytes, after.size(), ch);
                if (n == 0 || !text::is_unicode_space(ch)) break;
            }
            std::string_view typed = text::trim_unicode(after);
            // The right edge of a boxed input line is part of the box, not typed text.
            if (marker == "\u2502 >" && typed.ends_with("\u2502")) typed = text::trim_unicode(typed.substr(0, typed.size() - 3));
            if (!typed.empty()) return false;
            return hint;
        }
    }
    return false;
}

bool pane_working_now(std::string_view session_name) {
    auto panes = tmux::list_pane_activity(tmux::Machine::local());
    if (!panes) return true;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& pane : *panes)
        if (pane.session_name == session_name) return now - pane.activity < kRecentActivitySeconds;
    return true;
}

}  // namespace brek::resting
