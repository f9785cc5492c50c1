#pragma once
// The input of the on-device punctuation model: a transcript's words cut into
// consecutive windows of at most 64 tokens (48 words at most), tokenized with
// the text embedder's own tokenizer, each token tagged with its word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::embed {
class Tokenizer;
}

namespace brek::punct {

struct Chunk {
    std::vector<int32_t> ids;   // 2, the words' tokens, 1; at most 64
    std::vector<int32_t> widx;  // per id: the word's index in the chunk, -1 for 2 and 1
    uint32_t words = 0;
};

// {"chunks":[{"ids","widx","words"}…],"words":[…]}; nothing while the
// embedder's tokenizer is not loaded or the text has no words.
std::optional<std::string> inputs_json(std::string_view text);

std::vector<Chunk> chunks(const embed::Tokenizer& tokenizer, const std::vector<std::string>& words);

// Each word's tokens as it would be tokenized at its place in the list: the
// first without, every later one with a leading blank. A word that gives no
// token, or that the tokenizer refuses, is the unknown token 3.
std::vector<std::vector<int32_t>> word_tokens(const embed::Tokenizer& tokenizer, const std::vector<std::string>& words);

}  // namespace brek::punct
