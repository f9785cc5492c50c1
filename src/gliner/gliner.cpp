#include "gliner/gliner.h"

#include "base/env.h"
#include "embed/tokenizer.h"
#include "model_service/model_service.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

namespace brek::gliner {
namespace {

namespace fs = std::filesystem;
using embed::Tokenizer;

std::atomic<Tokenizer*> g_tokenizer{nullptr};

constexpr const char* kSplitter =
    R"((?i)(?:https?://[^\s]+|www\.[^\s]+)|[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}|@[a-z0-9_]+|\w+(?:[-_]\w+)*|\S)";

std::optional<fs::path> find_tokenizer_file() {
    std::vector<fs::path> places;
    // The shipped model sits beside the application's executable.
    char buf[4096];
    if (const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1); n > 0)
        places.push_back(fs::path(std::string(buf, size_t(n))).parent_path() / "gliner" / "tokenizer.json");
    if (auto home = env::value("HOME"); home && !home->empty())
        places.push_back(fs::path(*home) / ".brek" / "model-service" / "gliner" / "tokenizer.json");
    for (const auto& p : places) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// Loaded on first use; a failed load is not remembered, so a file placed
// later is found without a restart.
Result<const Tokenizer*> tokenizer() {
    if (const Tokenizer* t = g_tokenizer.load(std::memory_order_acquire)) return t;
    const auto file = find_tokenizer_file();
    if (!file) return fail("gliner: tokenizer.json not found");
    auto loaded = Tokenizer::from_file(*file);
    if (!loaded) return fail("gliner: tokenizer load: " + loaded.error().message);
    Tokenizer* expected = nullptr;
    Tokenizer* raw = loaded->release();
    if (!g_tokenizer.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
        delete raw;
        return expected;
    }
    return raw;
}

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

const pcre2_code* splitter() {
    static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
        int err = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSplitter),
                                                                   PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                                                                   &offset, nullptr));
    }();
    return code.get();
}

std::string lower(std::string_view word) {
    // Unicode lower case is the tokenizer's business; the words only need the
    // ASCII folding that makes "Save" and "save" one word to the model.
    std::string out(word);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    const pcre2_code* re = splitter();
    if (!re) return out;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        const int rc = pcre2_match(re, subject, text.size(), at, 0, md.get(), nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        if (ov[1] == ov[0]) {
            ++at;
            continue;
        }
        out.push_back(lower(std::string_view(text).substr(ov[0], ov[1] - ov[0])));
        at = ov[1];
    }
    return out;
}

}  // namespace

namespace detail {
std::vector<std::string> words(const std::string& text) {
    return split_words(text);
}
void reset() {
    delete g_tokenizer.exchange(nullptr);
}
}  // namespace detail

Result<Encoded> encode(const std::string& text, const std::string& prompt, const std::vector<Label>& labels) {
    const Tokenizer* tok = BREK_TRY(tokenizer());
    std::string normalised = text.empty() ? "." : text;
    if (const char last = normalised.back(); last != '.' && last != '!' && last != '?') normalised += '.';

    std::string task = prompt;
    for (const auto& l : labels)
        if (!l.description.empty()) task += " [DESCRIPTION] " + l.name + ": " + l.description;

    Encoded out;
    auto add = [&](const std::string& piece) -> Result<void> {
        auto enc = tok->encode(piece, Tokenizer::Special::Skip);
        if (!enc) return fail("gliner: tokenize: " + enc.error().message);
        out.ids.insert(out.ids.end(), enc->ids.begin(), enc->ids.end());
        return {};
    };
    for (const char* p : {"(", "[P]"}) BREK_TRY_VOID(add(p));
    BREK_TRY_VOID(add(task));
    BREK_TRY_VOID(add("("));
    for (const auto& l : labels) {
        out.markers.push_back(static_cast<uint32_t>(out.ids.size()));
        BREK_TRY_VOID(add("[L]"));
        BREK_TRY_VOID(add(l.name));
    }
    for (const char* p : {")", ")", "[SEP_TEXT]"}) BREK_TRY_VOID(add(p));
    for (const auto& w : split_words(normalised)) BREK_TRY_VOID(add(w));
    return out;
}

Result<std::vector<Scored>> classify(const std::string& text, const std::string& prompt,
                                     const std::vector<Label>& labels) {
    if (labels.empty()) return std::vector<Scored>{};
    const Encoded enc = BREK_TRY(encode(text, prompt, labels));
    auto logits = model_service::classify(enc.ids, enc.markers);
    if (!logits) return fail("gliner: " + logits.error().display());
    if (logits->size() != labels.size())
        return fail("gliner: " + std::to_string(logits->size()) + " logits for " + std::to_string(labels.size()) +
                    " labels");
    std::vector<Scored> out;
    out.reserve(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) out.push_back({labels[i].name, (*logits)[i]});
    // A NaN compares false both ways, so it stays where it stands among its neighbours.
    std::stable_sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    return out;
}

}  // namespace brek::gliner
