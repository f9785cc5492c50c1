#include "punct/punct.h"

#include "base/text.h"
#include "embed/embed.h"
#include "embed/tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brek::punct {
namespace {

constexpr int32_t kStart = 2, kEnd = 1, kUnknown = 3;
constexpr size_t kWindow = 64, kMaxWords = 48, kRoom = kWindow - 2;

std::vector<int32_t> tokens_of(const embed::Tokenizer& tok, const std::string& word, bool leading_blank) {
    auto enc = tok.encode(leading_blank ? " " + word : word, embed::Tokenizer::Special::Skip);
    if (!enc || enc->ids.empty()) return {kUnknown};
    return std::move(enc->ids);
}

}  // namespace

std::vector<std::vector<int32_t>> word_tokens(const embed::Tokenizer& tokenizer,
                                              const std::vector<std::string>& words) {
    std::vector<std::vector<int32_t>> out;
    out.reserve(words.size());
    for (size_t i = 0; i < words.size(); ++i) out.push_back(tokens_of(tokenizer, words[i], i > 0));
    return out;
}

std::vector<Chunk> chunks(const embed::Tokenizer& tokenizer, const std::vector<std::string>& words) {
    std::vector<Chunk> out;
    // A word's tokens depend only on the word and on whether it opens its
    // chunk, so each is tokenized once with its blank and once more only when
    // it opens a chunk; dropping a word from a chunk's end changes no other.
    std::vector<std::optional<std::vector<int32_t>>> with_blank(words.size());
    auto later = [&](size_t i) -> const std::vector<int32_t>& {
        if (!with_blank[i]) with_blank[i] = tokens_of(tokenizer, words[i], true);
        return *with_blank[i];
    };
    for (size_t start = 0; start < words.size();) {
        size_t end = std::min(start + kMaxWords, words.size());
        const std::vector<int32_t> first = tokens_of(tokenizer, words[start], false);
        auto tokens_at = [&](size_t i) -> const std::vector<int32_t>& { return i == start ? first : later(i); };
        size_t total = 0;
        for (size_t i = start; i < end; ++i) total += tokens_at(i).size();
        while (total + 2 > kWindow && end - start > 1) {
            --end;
            total -= tokens_at(end).size();
        }
        Chunk c;
        c.ids.push_back(kStart);
        c.widx.push_back(-1);
        for (size_t i = start; i < end; ++i) {
            const auto& t = tokens_at(i);
            for (size_t k = 0; k < t.size() && k < kRoom && c.ids.size() <= kRoom; ++k) {
                c.ids.push_back(t[k]);
                c.widx.push_back(static_cast<int32_t>(i - start));
            }
        }
        c.ids.push_back(kEnd);
        c.widx.push_back(-1);
        c.words = static_cast<uint32_t>(end - start);
        out.push_back(std::move(c));
        start = end;
    }
    return out;
}

std::optional<std::string> inputs_json(std::string_view text) {
    const embed::Tokenizer* tok = embed::tokenizer();
    if (!tok) return std::nullopt;
    std::vector<std::string> words;
    for (auto w : text::unicode_words(text))
        if (!w.empty()) words.emplace_back(w);
    if (words.empty()) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : chunks(*tok, words)) list.push_back({{"ids", c.ids}, {"widx", c.widx}, {"words", c.words}});
    return nlohmann::json{{"chunks", std::move(list)}, {"words", words}}.dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace);
}

}  // namespace brek::punct
