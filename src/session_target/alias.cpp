#include "session_target/alias.h"

#include "session_target/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace brek::session_target::alias {
namespace {

constexpr std::array<std::string_view, 13> kStopWords = {"a",  "an", "and", "at",  "by", "for", "in",
                                                         "of", "on", "or",  "the", "to", "with"};
constexpr std::array<std::string_view, 38> kGenericWords = {
    "setup",       "settings",    "setting",      "test",        "tests",          "testing",    "review",   "prep",
    "preparation", "instruction", "instructions", "integration", "implementation", "management", "training", "group",
    "video",       "development", "dev",          "work",        "task",           "tasks",      "fix",      "fixes",
    "phase",       "session",     "sessions",     "agent",       "claude",         "codex",      "brek",     "misc",
    "general",     "update",      "updates",      "support",     "stuff",          "things"};

bool contains(auto const& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// One UTF-8 sequence starting at i: its bytes and whether it is ASCII.
size_t sequence_length(std::string_view text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    return std::min(len, text.size() - i);
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += sequence_length(s, i)) ++n;
    return n;
}

std::string first_chars(std::string_view s, size_t count) {
    size_t i = 0;
    for (size_t n = 0; i < s.size() && n < count; ++n) i += sequence_length(s, i);
    return std::string(s.substr(0, i));
}

std::string join(const std::vector<std::string>& words, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size() + text.size() / 4);
    char32_t prev = 0;
    for (size_t i = 0; i < text.size();) {
        size_t len = 0;
        const char32_t c = unicode::decode(text, i, len);
        if (unicode::is_upper(c) && (unicode::is_lower(prev) || unicode::is_digit(prev))) spaced += ' ';
        if (c == '-' || unicode::is_alnum(c))
            unicode::append(spaced, unicode::lower(c));
        else
            spaced += ' ';
        prev = c;
        i += len;
    }
    std::vector<std::string> words;
    size_t start = 0;
    while (start < spaced.size()) {
        size_t end = spaced.find(' ', start);
        if (end == std::string::npos) end = spaced.size();
        std::string_view piece(spaced.data() + start, end - start);
        while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '-') piece.remove_suffix(1);
        if (!piece.empty()) words.emplace_back(piece);
        start = end + 1;
    }
    return words;
}

std::string full(std::string_view text) {
    const auto words = tokens(text);
    return join(words, words.size());
}

std::string trim(std::string_view word) {
    if (char_count(word) <= 16) return std::string(word);
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dash = word.find('-', start);
        pieces.push_back(word.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.size() >= 3) {
        std::string two = std::string(pieces[0]) + "-" + std::string(pieces[1]);
        if (char_count(two) <= 16) return two;
    }
    if (char_count(pieces[0]) <= 16) return std::string(pieces[0]);
    return first_chars(word, 16);
}

std::string short_alias(std::string_view name, std::string_view project, std::string_view fallback) {
    std::vector<std::string> words = tokens(name);
    if (!project.empty()) {
        std::string lowered;
        for (size_t i = 0; i < project.size();) {
            size_t len = 0;
            unicode::append(lowered, unicode::lower(unicode::decode(project, i, len)));
            i += len;
        }
        const auto project_words = tokens(project);
        size_t drop = 0;
        while (drop < words.size() && (words[drop] == lowered || contains(project_words, words[drop]))) ++drop;
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    std::erase_if(words, [](const std::string& w) { return contains(kStopWords, w); });
    std::vector<std::string> specific = words;
    std::erase_if(specific, [](const std::string& w) { return contains(kGenericWords, w); });
    if (!specific.empty()) words = std::move(specific);

    if (!words.empty()) {
        if (words.size() >= 2) {
            std::string pair = join(words, 2);
            if (char_count(pair) <= 16) return pair;
        }
        return trim(words[0]);
    }
    const auto rest = tokens(fallback.empty() ? name : fallback);
    return rest.empty() ? std::string() : trim(rest[0]);
}

}  // namespace brek::session_target::alias
