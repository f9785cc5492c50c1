#pragma once
// A tiny WordPiece tokenizer.json for tests of the embedding engine: lower-
// cased words split on blanks and punctuation, [CLS] … [SEP] around them.
// Every word of one or two letters "a".."zz" is in the vocabulary, so a text
// of n such words encodes to n + 2 ids.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace brek::testing {

inline std::string tiny_tokenizer_json() {
    nlohmann::json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"warm", 4}, {"##ing", 5}};
    int next = 6;
    for (char a = 'a'; a <= 'z'; ++a) {
        vocab[std::string(1, a)] = next++;
        vocab["##" + std::string(1, a)] = next++;
        for (char b = 'a'; b <= 'z'; ++b) vocab[std::string{a, b}] = next++;
    }
    for (const char* p : {".", ",", "!", "?", ":", "|"}) vocab[p] = next++;
    nlohmann::json j = {{"version", "1.0"},
                        {"truncation", nullptr},
                        {"padding", nullptr},
                        {"added_tokens",
                         {{{"id", 0}, {"content", "[PAD]"}, {"special", true}},
                          {{"id", 1}, {"content", "[UNK]"}, {"special", true}},
                          {{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                          {{"id", 3}, {"content", "[SEP]"}, {"special", true}}}},
                        {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}, {"clean_text", true}}},
                        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                        {"post_processor",
                         {{"type", "TemplateProcessing"},
                          {"single",
                           {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                            {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                            {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
                          {"special_tokens",
                           {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                            {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
                        {"model",
                         {{"type", "WordPiece"},
                          {"unk_token", "[UNK]"},
                          {"continuing_subword_prefix", "##"},
                          {"max_input_chars_per_word", 100},
                          {"vocab", vocab}}}};
    return j.dump();
}

// Writes tokenizer.json into `dir` (created).
inline void write_tiny_tokenizer(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "tokenizer.json") << tiny_tokenizer_json();
}

// A text of n words, each encoding to one id.
inline std::string words(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s.push_back(' ');
        s.push_back(static_cast<char>('a' + i % 26));
        s.push_back(static_cast<char>('a' + (i / 26) % 26));
    }
    return s;
}

}  // namespace brek::testing
