#pragma once
// The recall scoring head: a small linear model that judges whether a recalled
// item is worth a hint beside an incoming message. The weights are built in;
// the head is on, with its threshold, while ~/.brek/recall.head holds a
// probability.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::recall_head {

// The eight scalar features, in the order of `w_scalar`.
inline constexpr std::string_view kScalarNames[8] = {
    "cos", "is_rank0", "rank", "margin_vs_median", "log1p_age_days", "log1p_msg_chars", "log1p_n_cands", "is_research"};

// Message kinds: 0 user, 1 voice, 2 agent, 3 system.
std::string_view kind_name(int kind);

struct Features {
    std::string category;
    uint32_t rank = 0;
    double age_days = 0;
    uint32_t msg_chars = 0;
    uint32_t n_cands = 0;
    float cos = 0;
    float margin = 0;
    int kind = 0;
    bool is_research = false;
};

struct Head {
    uint32_t dim = 0;
    std::vector<float> w_prod;
    std::vector<float> w_absdiff;
    std::vector<std::string> scalar_names;
    std::vector<float> w_scalar;
    std::vector<std::string> categories;
    std::vector<float> w_category;
    std::vector<std::string> kinds;
    std::vector<float> w_kind;
    float bias = 0;

    // The JSON form (ten keys, others ignored); the reader's message, or
    // "recall head: weight shapes do not match".
    static Result<Head> parse(std::string_view text);
    // Higher means more useful; negative infinity when a vector is not `dim` long.
    float logit(const std::vector<float>& query, const std::vector<float>& candidate, const Features& f) const;
};

// The built-in head, parsed once; none when its text does not parse.
const Head* builtin();

// ln(p / (1 - p)) of the probability in folder/recall.head (0.59 when it does
// not read as one strictly between 0 and 1); none without the file.
std::optional<float> threshold_in(const std::filesystem::path& folder);

struct Active {
    const Head* head = nullptr;
    float threshold = 0;
};
// The head to use and its threshold; none without HOME or the file. Read anew on every call.
std::optional<Active> active();

// A whole decimal number with white space around it, or none.
std::optional<double> read_number(std::string_view text);

// "[voice:transcript" → 1, "[mesh:" → 2, any other "[" → 3, else 0 (leading blanks skipped).
int kind_of(std::string_view text);

// 0 for none; the middle entry, or the mean of the two middle ones.
float median(std::vector<float> values);

}  // namespace brek::recall_head
