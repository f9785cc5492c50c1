#pragma once
// A subword tokenizer read from a tokenizer.json file: the normaliser, the
// pre-tokeniser, the model (WordPiece, BPE or Unigram, as the file declares)
// and the post-processor that adds the special tokens. Regular expressions of
// the file run on Oniguruma, the engine the file's patterns are written for.
// Only encoding is offered: the engine never decodes.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brek::embed {

struct Encoding {
    std::vector<int32_t> ids;
    std::vector<int32_t> attention_mask;
};

class Tokenizer {
public:
    enum class Special { Add, Skip };

    static Result<std::unique_ptr<Tokenizer>> from_file(const std::filesystem::path& file);
    static Result<std::unique_ptr<Tokenizer>> from_json(std::string_view json_text);
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Padding is never applied by this reader; the switch exists so callers
    // can state it as the file may ask for padding.
    void set_padding(bool on) { m_padding = on; }
    // Longest-first truncation cutting at the end; stride must be 0 (overflow
    // windows are never asked for).
    Result<void> set_truncation(size_t max_length, size_t stride);

    Result<Encoding> encode(std::string_view text, Special special) const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
    bool m_padding = false;
    size_t m_max_length = 0;  // 0: no truncation
};

}  // namespace brek::embed
