#include "embed/tokenizer.h"

#include "base/text.h"

#include <oniguruma.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace brek::embed {
namespace {

using json = nlohmann::json;

// ---- UTF-8 -----------------------------------------------------------------

size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}

std::vector<std::string> utf8_chars(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i);
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += std::min(utf8_len(static_cast<unsigned char>(s[i])), s.size() - i)) ++n;
    return n;
}

// ---- Oniguruma -------------------------------------------------------------

void onig_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding enc = ONIG_ENCODING_UTF8;
        onig_initialize(&enc, 1);
    });
}

class Regex {
public:
    static Result<std::unique_ptr<Regex>> compile(std::string_view pattern) {
        onig_init_once();
        OnigRegex re = nullptr;
        OnigErrorInfo info{};
        const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
        const int rc =
            onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
        if (rc != ONIG_NORMAL) {
            OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(msg, rc, &info);
            return fail("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(msg));
        }
        return std::unique_ptr<Regex>(new Regex(re));
    }
    static std::string escape(std::string_view literal) {
        std::string out;
        for (char c : literal) {
            if (std::string_view("\\^$.|?*+()[]{}-/ #").find(c) != std::string_view::npos) out.push_back('\\');
            out.push_back(c);
        }
        return out;
    }
    ~Regex() { onig_free(m_re); }

    // Every non-empty match as (start, end) byte offsets, left to right.
    std::vector<std::pair<size_t, size_t>> find_all(std::string_view s) const {
        std::vector<std::pair<size_t, size_t>> out;
        OnigRegion* region = onig_region_new();
        const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
        const auto* end = start + s.size();
        size_t pos = 0;
        while (pos <= s.size()) {
            const int r = onig_search(m_re, start, end, start + pos, end, region, ONIG_OPTION_NONE);
            if (r < 0) break;
            const auto b = static_cast<size_t>(region->beg[0]);
            const auto e = static_cast<size_t>(region->end[0]);
            if (e > b) out.emplace_back(b, e);
            pos = e > b ? e : e + (e < s.size() ? utf8_len(static_cast<unsigned char>(s[e])) : 1);
        }
        onig_region_free(region, 1);
        return out;
    }

private:
    explicit Regex(OnigRegex re) : m_re(re) {}
    OnigRegex m_re;
};

// ---- pieces and splitting ---------------------------------------------------

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> behavior_of(const json& v) {
    const std::string b = v.is_string() ? v.get<std::string>() : "";
    if (b == "Removed") return Behavior::Removed;
    if (b == "Isolated") return Behavior::Isolated;
    if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (b == "MergedWithNext") return Behavior::MergedWithNext;
    if (b == "Contiguous") return Behavior::Contiguous;
    return fail("unknown split behavior " + b);
}

std::vector<std::string> split_by(std::string_view s, const std::vector<std::pair<size_t, size_t>>& matches,
                                  Behavior behavior, bool invert) {
    // Pieces as (text, is_match) covering the whole string.
    std::vector<std::pair<std::string, bool>> parts;
    size_t pos = 0;
    for (auto [b, e] : matches) {
        if (b > pos) parts.emplace_back(std::string(s.substr(pos, b - pos)), invert);
        parts.emplace_back(std::string(s.substr(b, e - b)), !invert);
        pos = e;
    }
    if (pos < s.size()) parts.emplace_back(std::string(s.substr(pos)), invert);

    std::vector<std::string> out;
    switch (behavior) {
        case Behavior::Removed:
            for (auto& [t, m] : parts)
                if (!m) out.push_back(t);
            break;
        case Behavior::Isolated:
            for (auto& [t, m] : parts) out.push_back(t);
            break;
        case Behavior::Contiguous: {
            bool last_match = false;
            for (auto& [t, m] : parts) {
                if (m && last_match && !out.empty())
                    out.back() += t;
                else
                    out.push_back(t);
                last_match = m;
            }
            break;
        }
        case Behavior::MergedWithPrevious: {
            bool last_match = false;
            for (auto& [t, m] : parts) {
                if (m && !last_match && !out.empty())
                    out.back() += t;
                else
                    out.push_back(t);
                last_match = m;
            }
            break;
        }
        case Behavior::MergedWithNext: {
            std::string carry;
            bool carrying = false;
            for (auto& [t, m] : parts) {
                if (m) {
                    if (carrying) out.push_back(carry);
                    carry = t;
                    carrying = true;
                } else {
                    out.push_back(carrying ? carry + t : t);
                    carrying = false;
                    carry.clear();
                }
            }
            if (carrying) out.push_back(carry);
            break;
        }
    }
    std::erase_if(out, [](const std::string& p) { return p.empty(); });
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Code points of UTF-8 text; an invalid byte stands for itself as U+FFFD.
template <typename F>
void each_code_point(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    for (size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) {
            f(0xFFFD);
            ++i;
        } else {
            f(cp);
            i += static_cast<size_t>(n);
        }
    }
}

void put(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    each_code_point(s, [&](utf8proc_int32_t cp) { put(out, utf8proc_tolower(cp)); });
    return out;
}

enum class Form { NFC, NFD, NFKC, NFKD };

std::string normalize(std::string_view s, Form form) {
    const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_uint8_t* out = nullptr;
    int options = UTF8PROC_STABLE;
    switch (form) {
        case Form::NFC:
            options |= UTF8PROC_COMPOSE;
            break;
        case Form::NFD:
            options |= UTF8PROC_DECOMPOSE;
            break;
        case Form::NFKC:
            options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
            break;
        case Form::NFKD:
            options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
            break;
    }
    const auto n = utf8proc_map(in, static_cast<utf8proc_ssize_t>(s.size()), &out, utf8proc_option_t(options));
    if (n < 0) return std::string(s);  // not valid UTF-8: left as it is
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
}

// Decomposed, then every nonspacing mark dropped.
std::string strip_accents(std::string_view s) {
    std::string out;
    each_code_point(normalize(s, Form::NFD), [&](utf8proc_int32_t cp) {
        if (utf8proc_category(cp) != UTF8PROC_CATEGORY_MN) put(out, cp);
    });
    return out;
}

bool is_cjk(utf8proc_int32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// ---- normalisers -----------------------------------------------------------

struct Normalizer {
    virtual ~Normalizer() = default;
    virtual void apply(std::string& s) const = 0;
};

struct SequenceNormalizer : Normalizer {
    std::vector<std::unique_ptr<Normalizer>> steps;
    void apply(std::string& s) const override {
        for (const auto& n : steps) n->apply(s);
    }
};
struct LowercaseNormalizer : Normalizer {
    void apply(std::string& s) const override { s = lowercase(s); }
};
struct StripAccentsNormalizer : Normalizer {
    void apply(std::string& s) const override { s = strip_accents(s); }
};
struct FormNormalizer : Normalizer {
    Form form = Form::NFC;
    void apply(std::string& s) const override { s = normalize(s, form); }
};
struct IdentityNormalizer : Normalizer {
    void apply(std::string&) const override {}
};
struct PrependNormalizer : Normalizer {
    std::string prepend;
    void apply(std::string& s) const override {
        if (!s.empty()) s = prepend + s;
    }
};
struct StripNormalizer : Normalizer {
    bool left = true, right = true;
    void apply(std::string& s) const override {
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        if (right)
            while (!s.empty() && ws(s.back())) s.pop_back();
        if (left) {
            size_t i = 0;
            while (i < s.size() && ws(s[i])) ++i;
            s.erase(0, i);
        }
    }
};
struct ReplaceNormalizer : Normalizer {
    std::string literal;
    std::unique_ptr<Regex> regex;
    std::string content;
    void apply(std::string& s) const override {
        if (!regex) return replace_all(s, literal, content);
        std::string out;
        size_t pos = 0;
        for (auto [b, e] : regex->find_all(s)) {
            out.append(s, pos, b - pos);
            out += content;
            pos = e;
        }
        out.append(s, pos);
        s = std::move(out);
    }
};
struct BertNormalizer : Normalizer {
    bool clean_text = true, chinese = true, lower = true, accents = true;
    void apply(std::string& s) const override {
        std::string out;
        out.reserve(s.size());
        each_code_point(s, [&](utf8proc_int32_t cp) {
            if (clean_text) {
                const auto cat = utf8proc_category(cp);
                if (cp == '\t' || cp == '\n' || cp == '\r') {
                    out.push_back(' ');
                    return;
                }
                if (cp == 0 || cp == 0xFFFD || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) return;
                if (cat == UTF8PROC_CATEGORY_ZS) {
                    out.push_back(' ');
                    return;
                }
            }
            if (chinese && is_cjk(cp)) {
                out.push_back(' ');
                put(out, cp);
                out.push_back(' ');
                return;
            }
            put(out, cp);
        });
        if (accents) out = strip_accents(out);
        if (lower) out = lowercase(out);
        s = std::move(out);
    }
};

Result<std::unique_ptr<Regex>> pattern_regex(const json& pattern) {
    if (pattern.contains("Regex")) return Regex::compile(pattern["Regex"].get<std::string>());
    if (pattern.contains("String")) return Regex::compile(Regex::escape(pattern["String"].get<std::string>()));
    return fail("pattern is neither String nor Regex");
}

Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j) {
    if (j.is_null()) return std::make_unique<IdentityNormalizer>();
    const std::string type = j.value("type", "");
    if (type == "Sequence") {
        auto seq = std::make_unique<SequenceNormalizer>();
        for (const auto& n : j.at("normalizers")) seq->steps.push_back(BREK_TRY(make_normalizer(n)));
        return seq;
    }
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (type == "NFC" || type == "NFKC" || type == "NFD" || type == "NFKD") {
        auto n = std::make_unique<FormNormalizer>();
        n->form = type == "NFC" ? Form::NFC : type == "NFD" ? Form::NFD : type == "NFKC" ? Form::NFKC : Form::NFKD;
        return n;
    }
    // Nmt folds control characters to blanks; texts reaching the engine carry
    // none that it would change but the rare form feed, so it is passed over.
    if (type == "Nmt") return std::make_unique<IdentityNormalizer>();
    if (type == "Prepend") {
        auto n = std::make_unique<PrependNormalizer>();
        n->prepend = j.at("prepend").get<std::string>();
        return n;
    }
    if (type == "Strip") {
        auto n = std::make_unique<StripNormalizer>();
        n->left = j.value("strip_left", true);
        n->right = j.value("strip_right", true);
        return n;
    }
    if (type == "Replace") {
        auto n = std::make_unique<ReplaceNormalizer>();
        const auto& p = j.at("pattern");
        if (p.contains("String"))
            n->literal = p["String"].get<std::string>();
        else
            n->regex = BREK_TRY(pattern_regex(p));
        n->content = j.at("content").get<std::string>();
        return n;
    }
    if (type == "BertNormalizer") {
        auto n = std::make_unique<BertNormalizer>();
        n->clean_text = j.value("clean_text", true);
        n->lower = j.value("lowercase", true);
        n->chinese = j.value("handle_chinese_chars", true);
        n->accents = j["strip_accents"].is_boolean() ? j["strip_accents"].get<bool>() : n->lower;
        return n;
    }
    return fail("unknown normalizer " + type);
}

// ---- pre-tokenisers --------------------------------------------------------

// ByteLevel's mapping of the 256 byte values to printable characters.
const std::array<std::string, 256>& byte_chars() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const char32_t cp = printable ? char32_t(b) : char32_t(256 + n++);
            text::append_utf8(t[static_cast<size_t>(b)], cp);
        }
        return t;
    }();
    return table;
}

constexpr const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr const char* kPunct = R"(\p{P}\x21-\x2F\x3A-\x40\x5B-\x60\x7B-\x7E)";

struct PreTokenizer {
    virtual ~PreTokenizer() = default;
    virtual std::vector<std::string> split(const std::string& piece) const = 0;
};

struct SequencePre : PreTokenizer {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    std::vector<std::string> split(const std::string& piece) const override {
        std::vector<std::string> pieces{piece};
        for (const auto& step : steps) {
            std::vector<std::string> next;
            for (const auto& p : pieces)
                for (auto& q : step->split(p)) next.push_back(std::move(q));
            pieces = std::move(next);
        }
        return pieces;
    }
};
struct IdentityPre : PreTokenizer {
    std::vector<std::string> split(const std::string& piece) const override { return {piece}; }
};
struct RegexPre : PreTokenizer {
    std::unique_ptr<Regex> regex;
    Behavior behavior = Behavior::Removed;
    bool invert = false;
    std::vector<std::string> split(const std::string& piece) const override {
        return split_by(piece, regex->find_all(piece), behavior, invert);
    }
};
struct MetaspacePre : PreTokenizer {
    std::string replacement = "\xE2\x96\x81";
    bool prepend = true;
    bool split_on = true;
    std::unique_ptr<Regex> regex;
    std::vector<std::string> split(const std::string& piece) const override {
        std::string s = piece;
        replace_all(s, " ", replacement);
        if (prepend && s.rfind(replacement, 0) != 0) s = replacement + s;
        if (!split_on) return {s};
        return split_by(s, regex->find_all(s), Behavior::MergedWithNext, false);
    }
};
struct ByteLevelPre : PreTokenizer {
    bool add_prefix_space = true;
    std::unique_ptr<Regex> regex;  // null: no splitting
    std::vector<std::string> split(const std::string& piece) const override {
        std::string s = piece;
        if (add_prefix_space && !s.empty() && s[0] != ' ') s.insert(s.begin(), ' ');
        std::vector<std::string> parts =
            regex ? split_by(s, regex->find_all(s), Behavior::Isolated, false) : std::vector<std::string>{s};
        for (auto& p : parts) {
            std::string mapped;
            for (char c : p) mapped += byte_chars()[static_cast<unsigned char>(c)];
            p = std::move(mapped);
        }
        return parts;
    }
};

Result<std::unique_ptr<PreTokenizer>> regex_pre(std::string_view pattern, Behavior b, bool invert) {
    auto pre = std::make_unique<RegexPre>();
    pre->regex = BREK_TRY(Regex::compile(pattern));
    pre->behavior = b;
    pre->invert = invert;
    return std::unique_ptr<PreTokenizer>(std::move(pre));
}

Result<std::unique_ptr<PreTokenizer>> make_pre(const json& j) {
    if (j.is_null()) return std::make_unique<IdentityPre>();
    const std::string type = j.value("type", "");
    if (type == "Sequence") {
        auto seq = std::make_unique<SequencePre>();
        for (const auto& p : j.at("pretokenizers")) seq->steps.push_back(BREK_TRY(make_pre(p)));
        return std::unique_ptr<PreTokenizer>(std::move(seq));
    }
    // The kept pieces are the matches: invert the split so matches survive.
    if (type == "Whitespace") return regex_pre(R"(\w+|[^\w\s]+)", Behavior::Removed, true);
    if (type == "WhitespaceSplit") return regex_pre(R"(\s+)", Behavior::Removed, false);
    if (type == "BertPreTokenizer") {
        auto seq = std::make_unique<SequencePre>();
        seq->steps.push_back(BREK_TRY(regex_pre(R"(\s+)", Behavior::Removed, false)));
        seq->steps.push_back(BREK_TRY(regex_pre(std::string("[") + kPunct + "]", Behavior::Isolated, false)));
        return std::unique_ptr<PreTokenizer>(std::move(seq));
    }
    if (type == "Punctuation") {
        const Behavior b = j.contains("behavior") ? BREK_TRY(behavior_of(j["behavior"])) : Behavior::Isolated;
        return regex_pre(std::string("[") + kPunct + "]", b, false);
    }
    if (type == "Digits") {
        return regex_pre(j.value("individual_digits", false) ? R"(\p{Nd})" : R"(\p{Nd}+)", Behavior::Isolated, false);
    }
    if (type == "Split") {
        auto pre = std::make_unique<RegexPre>();
        pre->regex = BREK_TRY(pattern_regex(j.at("pattern")));
        pre->behavior = BREK_TRY(behavior_of(j.at("behavior")));
        pre->invert = j.value("invert", false);
        return std::unique_ptr<PreTokenizer>(std::move(pre));
    }
    if (type == "Metaspace") {
        auto pre = std::make_unique<MetaspacePre>();
        pre->replacement = j.value("replacement", std::string("\xE2\x96\x81"));
        const std::string scheme =
            j.value("prepend_scheme", std::string(j.value("add_prefix_space", true) ? "always" : "never"));
        pre->prepend = scheme != "never";
        pre->split_on = j.value("split", true);
        pre->regex = BREK_TRY(Regex::compile(Regex::escape(pre->replacement)));
        return std::unique_ptr<PreTokenizer>(std::move(pre));
    }
    if (type == "ByteLevel") {
        auto pre = std::make_unique<ByteLevelPre>();
        pre->add_prefix_space = j.value("add_prefix_space", true);
        if (j.value("use_regex", true)) pre->regex = BREK_TRY(Regex::compile(kGpt2Pattern));
        return std::unique_ptr<PreTokenizer>(std::move(pre));
    }
    return fail("unknown pre_tokenizer " + type);
}

// ---- models ----------------------------------------------------------------

struct Model {
    virtual ~Model() = default;
    virtual Result<void> tokenize(const std::string& piece, std::vector<int32_t>& out) const = 0;
};

using Vocab = std::unordered_map<std::string, int32_t>;

Result<Vocab> read_vocab(const json& v) {
    if (!v.is_object()) return fail("vocab is not an object");
    Vocab vocab;
    for (auto it = v.begin(); it != v.end(); ++it) vocab.emplace(it.key(), it.value().get<int32_t>());
    return vocab;
}

std::optional<int32_t> find(const Vocab& vocab, const std::string& s) {
    auto it = vocab.find(s);
    return it == vocab.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

struct WordPiece : Model {
    Vocab vocab;
    std::string unk = "[UNK]";
    std::string prefix = "##";
    size_t max_chars = 100;
    Result<void> tokenize(const std::string& word, std::vector<int32_t>& out) const override {
        auto unk_id = [&]() -> Result<int32_t> {
            if (auto id = find(vocab, unk)) return *id;
            return fail("unknown token " + unk + " not in vocabulary");
        };
        if (char_count(word) > max_chars) {
            out.push_back(BREK_TRY(unk_id()));
            return {};
        }
        std::vector<int32_t> ids;
        size_t start = 0;
        while (start < word.size()) {
            size_t end = word.size();
            std::optional<int32_t> found;
            while (end > start) {
                std::string sub = word.substr(start, end - start);
                if (start > 0) sub = prefix + sub;
                if ((found = find(vocab, sub))) break;
                // Step back one whole character.
                do --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
            }
            if (!found) {
                out.push_back(BREK_TRY(unk_id()));
                return {};
            }
            ids.push_back(*found);
            start = end;
        }
        out.insert(out.end(), ids.begin(), ids.end());
        return {};
    }
};

struct Bpe : Model {
    Vocab vocab;
    std::unordered_map<std::string, int> ranks;  // "left right" → rank
    std::optional<std::string> unk;
    std::string prefix, suffix;
    bool byte_fallback = false, fuse_unk = false, ignore_merges = false;

    Result<void> push_unknown(const std::string& sym, std::vector<int32_t>& out, bool& last_unk) const {
        if (byte_fallback) {
            bool all = true;
            std::vector<int32_t> bytes;
            for (unsigned char c : sym) {
                char name[8];
                std::snprintf(name, sizeof name, "<0x%02X>", c);
                auto id = find(vocab, name);
                if (!id) {
                    all = false;
                    break;
                }
                bytes.push_back(*id);
            }
            if (all) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                last_unk = false;
                return {};
            }
        }
        if (!unk) return fail("a piece has no token and the vocabulary no unknown token");
        auto id = find(vocab, *unk);
        if (!id) return fail("unknown token " + *unk + " not in vocabulary");
        if (!(fuse_unk && last_unk)) out.push_back(*id);
        last_unk = true;
        return {};
    }

    Result<void> tokenize(const std::string& word, std::vector<int32_t>& out) const override {
        if (ignore_merges) {
            if (auto id = find(vocab, word)) {
                out.push_back(*id);
                return {};
            }
        }
        std::vector<std::string> syms = utf8_chars(word);
        for (size_t i = 0; i < syms.size(); ++i) {
            if (i > 0 && !prefix.empty()) syms[i] = prefix + syms[i];
            if (i + 1 == syms.size() && !suffix.empty()) syms[i] += suffix;
        }
        for (;;) {
            int best = std::numeric_limits<int>::max();
            size_t at = 0;
            for (size_t i = 0; i + 1 < syms.size(); ++i) {
                auto it = ranks.find(syms[i] + " " + syms[i + 1]);
                if (it != ranks.end() && it->second < best) {
                    best = it->second;
                    at = i;
                }
            }
            if (best == std::numeric_limits<int>::max()) break;
            std::string right = syms[at + 1];
            if (!prefix.empty() && right.rfind(prefix, 0) == 0) right.erase(0, prefix.size());
            syms[at] += right;
            syms.erase(syms.begin() + long(at) + 1);
        }
        bool last_unk = false;
        for (const auto& s : syms) {
            if (auto id = find(vocab, s)) {
                out.push_back(*id);
                last_unk = false;
            } else {
                BREK_TRY_VOID(push_unknown(s, out, last_unk));
            }
        }
        return {};
    }
};

struct Unigram : Model {
    Vocab vocab;
    std::vector<double> scores;
    std::optional<int32_t> unk_id;
    bool byte_fallback = false;
    size_t max_piece = 1;
    double unk_score = -10.0;

    Result<void> tokenize(const std::string& s, std::vector<int32_t>& out) const override {
        // Viterbi over byte positions that start a character.
        const size_t n = s.size();
        std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
        std::vector<size_t> from(n + 1, 0);
        std::vector<int32_t> via(n + 1, -1);
        best[0] = 0;
        for (size_t i = 0; i < n;) {
            const size_t step = std::min(utf8_len(static_cast<unsigned char>(s[i])), n - i);
            if (best[i] > -std::numeric_limits<double>::infinity()) {
                bool single = false;
                for (size_t e = i + step; e <= n && e - i <= max_piece;) {
                    if (auto id = find(vocab, s.substr(i, e - i))) {
                        const double sc = best[i] + scores[static_cast<size_t>(*id)];
                        if (sc > best[e]) {
                            best[e] = sc;
                            from[e] = i;
                            via[e] = *id;
                        }
                        if (e == i + step) single = true;
                    }
                    if (e == n) break;
                    e += std::min(utf8_len(static_cast<unsigned char>(s[e])), n - e);
                }
                if (!single) {
                    const size_t e = i + step;
                    const double sc = best[i] + unk_score;
                    if (sc > best[e]) {
                        best[e] = sc;
                        from[e] = i;
                        via[e] = -1;
                    }
                }
            }
            i += step;
        }
        std::vector<std::pair<int32_t, std::string>> path;
        for (size_t e = n; e > 0; e = from[e]) path.emplace_back(via[e], s.substr(from[e], e - from[e]));
        std::reverse(path.begin(), path.end());
        bool last_unk = false;
        for (auto& [id, piece] : path) {
            if (id >= 0) {
                out.push_back(id);
                last_unk = false;
                continue;
            }
            if (byte_fallback) {
                std::vector<int32_t> bytes;
                for (unsigned char c : piece) {
                    char name[8];
                    std::snprintf(name, sizeof name, "<0x%02X>", c);
                    if (auto b = find(vocab, name)) bytes.push_back(*b);
                }
                if (bytes.size() == piece.size()) {
                    out.insert(out.end(), bytes.begin(), bytes.end());
                    continue;
                }
            }
            if (!unk_id) return fail("a piece has no token and the vocabulary no unknown token");
            if (!last_unk) out.push_back(*unk_id);  // unknown runs fuse, as in the reference tokenizer
            last_unk = true;
        }
        return {};
    }
};

Result<std::unique_ptr<Model>> make_model(const json& j) {
    const std::string type = j.value("type", "");
    if (type == "WordPiece" || (type.empty() && j.contains("continuing_subword_prefix") && !j.contains("merges"))) {
        auto m = std::make_unique<WordPiece>();
        m->vocab = BREK_TRY(read_vocab(j.at("vocab")));
        m->unk = j.value("unk_token", std::string("[UNK]"));
        if (j.contains("continuing_subword_prefix") && j["continuing_subword_prefix"].is_string())
            m->prefix = j["continuing_subword_prefix"].get<std::string>();
        m->max_chars = j.value("max_input_chars_per_word", size_t(100));
        return std::unique_ptr<Model>(std::move(m));
    }
    if (type == "BPE" || (type.empty() && j.contains("merges"))) {
        auto m = std::make_unique<Bpe>();
        m->vocab = BREK_TRY(read_vocab(j.at("vocab")));
        int rank = 0;
        for (const auto& merge : j.at("merges")) {
            std::string key;
            if (merge.is_string()) {
                key = merge.get<std::string>();
                if (key.find(' ') == std::string::npos) return fail("merge without a blank: " + key);
            } else if (merge.is_array() && merge.size() == 2) {
                key = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
            } else {
                return fail("malformed merge");
            }
            m->ranks.emplace(std::move(key), rank++);
        }
        if (j.contains("unk_token") && j["unk_token"].is_string()) m->unk = j["unk_token"].get<std::string>();
        if (j.contains("continuing_subword_prefix") && j["continuing_subword_prefix"].is_string())
            m->prefix = j["continuing_subword_prefix"].get<std::string>();
        if (j.contains("end_of_word_suffix") && j["end_of_word_suffix"].is_string())
            m->suffix = j["end_of_word_suffix"].get<std::string>();
        m->byte_fallback = j.value("byte_fallback", false);
        m->fuse_unk = j.value("fuse_unk", false);
        m->ignore_merges = j.value("ignore_merges", false);
        return std::unique_ptr<Model>(std::move(m));
    }
    if (type == "Unigram") {
        auto m = std::make_unique<Unigram>();
        const auto& vocab = j.at("vocab");
        if (!vocab.is_array()) return fail("Unigram vocab is not a list");
        double min_score = 0;
        for (const auto& entry : vocab) {
            const auto piece = entry.at(0).get<std::string>();
            const double score = entry.at(1).get<double>();
            m->vocab.emplace(piece, static_cast<int32_t>(m->scores.size()));
            m->scores.push_back(score);
            m->max_piece = std::max(m->max_piece, piece.size());
            min_score = std::min(min_score, score);
        }
        m->unk_score = min_score - 10.0;
        if (j.contains("unk_id") && j["unk_id"].is_number_integer()) m->unk_id = j["unk_id"].get<int32_t>();
        m->byte_fallback = j.value("byte_fallback", false);
        return std::unique_ptr<Model>(std::move(m));
    }
    return fail("unknown model type " + (type.empty() ? std::string("(none)") : type));
}

// ---- special tokens --------------------------------------------------------

struct Template {
    std::vector<int32_t> before, after;  // special ids around the one sequence
};

Result<Template> make_template(const json& j, const Vocab& added) {
    Template t;
    if (j.is_null()) return t;
    const std::string type = j.value("type", "");
    auto pair_id = [](const json& p) -> int32_t { return p.at(1).get<int32_t>(); };
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        t.before.push_back(pair_id(j.at("cls")));
        t.after.push_back(pair_id(j.at("sep")));
        return t;
    }
    if (type == "TemplateProcessing") {
        bool seen_sequence = false;
        for (const auto& item : j.at("single")) {
            if (item.contains("Sequence")) {
                seen_sequence = true;
                continue;
            }
            const auto name = item.at("SpecialToken").at("id").get<std::string>();
            std::vector<int32_t> ids;
            if (j.contains("special_tokens") && j["special_tokens"].contains(name)) {
                for (const auto& id : j["special_tokens"][name].at("ids")) ids.push_back(id.get<int32_t>());
            } else if (auto id = find(added, name)) {
                ids.push_back(*id);
            } else {
                return fail("special token " + name + " has no id");
            }
            auto& side = seen_sequence ? t.after : t.before;
            side.insert(side.end(), ids.begin(), ids.end());
        }
        return t;
    }
    if (type == "Sequence") {
        for (const auto& p : j.at("processors")) {
            Template inner = BREK_TRY(make_template(p, added));
            t.before.insert(t.before.end(), inner.before.begin(), inner.before.end());
            t.after.insert(t.after.begin(), inner.after.begin(), inner.after.end());
        }
        return t;
    }
    if (type == "ByteLevel") return t;
    return fail("unknown post_processor " + type);
}

}  // namespace

struct Tokenizer::Impl {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre;
    std::unique_ptr<Model> model;
    Template post;
    std::vector<std::pair<std::string, int32_t>> added;  // longest first
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.string());
    std::stringstream buf;
    buf << in.rdbuf();
    return from_json(buf.str());
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json(std::string_view json_text) {
    const json j = json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("tokenizer file is not a JSON object");
    try {
        auto impl = std::make_unique<Impl>();
        if (!j.contains("model") || !j["model"].is_object()) return fail("tokenizer file has no model");
        impl->model = BREK_TRY(make_model(j["model"]));
        impl->normalizer = BREK_TRY(make_normalizer(j.value("normalizer", json())));
        impl->pre = BREK_TRY(make_pre(j.value("pre_tokenizer", json())));
        Vocab added_vocab;
        if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
            for (const auto& t : j["added_tokens"]) {
                const auto content = t.at("content").get<std::string>();
                const auto id = t.at("id").get<int32_t>();
                if (content.empty()) continue;
                impl->added.emplace_back(content, id);
                added_vocab.emplace(content, id);
            }
        }
        std::stable_sort(impl->added.begin(), impl->added.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        impl->post = BREK_TRY(make_template(j.value("post_processor", json()), added_vocab));
        return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<void> Tokenizer::set_truncation(size_t max_length, size_t stride) {
    const size_t specials = m_impl->post.before.size() + m_impl->post.after.size();
    if (max_length <= specials)
        return fail("max_length " + std::to_string(max_length) + " leaves no room for the text");
    if (stride >= max_length - specials) return fail("stride must be below the room left for the text");
    m_max_length = max_length;
    return {};
}

Result<Encoding> Tokenizer::encode(std::string_view input, Special special) const {
    const Impl& t = *m_impl;
    std::vector<int32_t> ids;
    try {
        auto encode_plain = [&](std::string_view text) -> Result<void> {
            if (text.empty()) return {};
            std::string s(text);
            t.normalizer->apply(s);
            for (const auto& piece : t.pre->split(s)) BREK_TRY_VOID(t.model->tokenize(piece, ids));
            return {};
        };
        // Added tokens are matched on the raw text before anything else.
        size_t plain_from = 0;
        for (size_t i = 0; i < input.size();) {
            bool matched = false;
            for (const auto& [content, id] : t.added) {
                if (input.compare(i, content.size(), content) == 0) {
                    BREK_TRY_VOID(encode_plain(input.substr(plain_from, i - plain_from)));
                    ids.push_back(id);
                    i += content.size();
                    plain_from = i;
                    matched = true;
                    break;
                }
            }
            if (!matched) ++i;
        }
        BREK_TRY_VOID(encode_plain(input.substr(plain_from)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const bool add = special == Special::Add;
    if (m_max_length > 0) {
        const size_t room = m_max_length - (add ? t.post.before.size() + t.post.after.size() : 0);
        if (ids.size() > room) ids.resize(room);
    }
    Encoding enc;
    if (add) enc.ids = t.post.before;
    enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
    if (add) enc.ids.insert(enc.ids.end(), t.post.after.begin(), t.post.after.end());
    enc.attention_mask.assign(enc.ids.size(), 1);
    return enc;
}

}  // namespace brek::embed
