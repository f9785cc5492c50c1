#include "daily_digest/daily_digest.h"

#include "base/hook.h"
#include "base/text.h"

#include <cstdio>
#include <cstdlib>

namespace brek::daily_digest {

namespace {

Hook<Engine> s_engine;
Hook<std::function<std::optional<std::string>(std::string_view)>> s_lookup;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void set_engine(Engine engine) { s_engine.set(std::move(engine)); }

void set_model_lookup(std::function<std::optional<std::string>(std::string_view name)> lookup) {
    s_lookup.set(std::move(lookup));
}

bool ensure_engine() {
    auto e = s_engine.get();
    if (!e || !e->generate) return false;
    if (!e->ready || !e->load) return e->ensure && e->ensure();
    if (e->ready()) return true;
    std::optional<std::string> folder;
    if (const char* env = std::getenv("BREK_DIGEST_MODEL")) folder = std::string(env);
    else if (auto lookup = s_lookup.get(); lookup && *lookup) folder = (*lookup)("LFM2-1.2B-8bit");
    // A folder holding a NUL cannot be handed over as a C string; the next call tries again.
    if (!folder || folder->find('\0') != std::string::npos || !e->load(*folder)) {
        std::fprintf(stderr, "daily_digest: LFM2 model failed to load from %s\n", folder ? folder->c_str() : "");
        return false;
    }
    return true;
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
