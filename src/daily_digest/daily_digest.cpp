#include "daily_digest/daily_digest.h"

#include "base/hook.h"
#include "base/text.h"

namespace brek::daily_digest {

namespace {

Hook<Engine> s_engine;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void set_engine(Engine engine) { s_engine.set(std::move(engine)); }

bool ensure_engine() {
    auto e = s_engine.get();
    return e && e->ensure && e->generate && e->ensure();
}

std::optional<std::string> mlx_generate(const std::string& prompt, int max_tokens) {
    if (prompt.find('\0') != std::string::npos) return std::nullopt;
    auto e = s_engine.get();
    if (!e || !e->generate) return std::nullopt;
    auto out = e->generate(prompt, max_tokens);
    if (!out) return std::nullopt;
    return text::utf8_lossy(*out);
}

std::string clean_tail(std::string_view s, size_t max_chars) {
    std::string plain;
    plain.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\x1b') {
            plain += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
            i = j;  // the final character (or the end) goes with the sequence
        }
    }
    std::string collapsed;
    bool gap = false;
    for (const char c : plain) {
        if (is_space(c)) {
            gap = !collapsed.empty();
            continue;
        }
        if (gap) collapsed += ' ';
        gap = false;
        collapsed += c;
    }
    std::u32string chars = text::to_utf32(collapsed);
    if (chars.size() <= max_chars) return collapsed;
    return text::from_utf32(std::u32string_view(chars).substr(chars.size() - max_chars));
}

}  // namespace brek::daily_digest
