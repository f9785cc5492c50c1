#pragma once
// Ranks a short text against candidate labels with the model service's span
// classifier. The service never sees text: the text, a task prompt and the
// labels become token ids here, with a marker where each label starts, and
// the service answers one logit per label.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brek::gliner {

struct Label {
    std::string name;
    std::string description;  // empty when there is none
};

struct Scored {
    std::string label;
    float score = 0;  // the service's logit, unchanged; higher is likelier
};

struct Encoded {
    std::vector<int32_t> ids;
    std::vector<uint32_t> markers;  // per label, the index of its "[L]" token in ids
};

// The model input for text, prompt and labels. Errors begin "gliner: ".
Result<Encoded> encode(const std::string& text, const std::string& prompt, const std::vector<Label>& labels);

// The labels with their scores, best first (equal scores keep label order).
Result<std::vector<Scored>> classify(const std::string& text, const std::string& prompt,
                                     const std::vector<Label>& labels);

namespace detail {
// The text's words as the model reads them: links, addresses and handles
// whole, other words joined by single hyphens or underscores, lower-cased.
std::vector<std::string> words(const std::string& text);
// Forgets the loaded tokenizer (tests only; no call may be running).
void reset();
}  // namespace detail

}  // namespace brek::gliner
