#pragma once
// Recall hints: which items of a project's knowledge (memory, research, house
// rules) an agent is reminded of for a message. Most messages have no truly
// related item and a wrong hint costs attention, so a hint is shown only when
// the evidence is clear: a floor on similarity, a margin over the rest, and
// novelty against what the session said lately; an item whose anchor
// sentences match the message well comes in on its own.

#include "base/hook.h"
#include "base/sqlite.h"
#include "memory_layers/access.h"
#include "recall_head/recall_head.h"
#include "recall_hints/recall_hints.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::ambient_recall {

// The hint record and its lines belong to the hints module; recall builds them.
using Store = recall_hints::Store;
using Hint = recall_hints::Hint;
using recall_hints::cut_title;
using recall_hints::store_name;

using Vec = std::vector<float>;
// Dot product over the shorter length; 0 when either is empty.
float prefix_sim(const Vec& a, const Vec& b);
// Dot product of two vectors of the same length; none otherwise.
std::optional<float> equal_sim(const Vec& a, const Vec& b);

struct Cand {
    Hint hint;
    Vec vector;
    double age = 0;   // days
    float raw = 0;
    float blended = 0;
};
// A candidate of an item: raw similarity to the message and a recency bonus.
std::optional<Cand> make_cand(const Vec& message, Vec item, Store store, int64_t id, std::string_view title,
                              std::string_view project, std::optional<std::string_view> detail, double time, double now);

using AnchorMap = std::map<int64_t, std::vector<Vec>>;

struct AnchorPick {
    std::vector<Hint> hints;
    bool found = false;
    int64_t best_id = 0;
    float best_sim = 0;
};

std::vector<Cand> gate(std::vector<Cand> candidates, const std::vector<Vec>& recent, size_t limit, float fresh_floor,
                       float old_floor);
float median_rest(const std::vector<Cand>& candidates);
AnchorPick anchor_select(const Vec& message, const std::vector<Cand>& candidates, const AnchorMap& anchors, float floor);
std::vector<Hint> merge_anchor_hints(std::vector<Hint> hints, std::vector<Hint> pick, size_t limit);
std::vector<Hint> decide(std::vector<Cand> pooled, size_t limit);

// ---- hints of a project

// The lowest raw similarity a hint must reach: the user's recall settings
// (recall_hints::min_floor) unless a test installs its own.
Hook<float()>& floor_hook();
float min_floor();

// The head's way: candidates ranked by similarity, each scored by the head
// and kept when its logit reaches the threshold.
struct HeadSettings {
    const recall_head::Head* head = nullptr;  // none: the plain gate
    float threshold = 0;
    int kind = 4;  // the message kind; 4 in the plain mode
};
std::vector<Cand> head_gate(std::vector<Cand> candidates, const Vec& message, size_t msg_chars,
                            const HeadSettings& settings);

std::vector<Hint> project_hints_with(int64_t project_id, std::string_view text, const std::vector<Vec>& recent,
                                     size_t limit, const HeadSettings& head, const std::string& machine,
                                     const std::optional<std::string>& session);
// Memory hints only for rows the receiving session could read through the
// memory tool itself (open, or as an availability window); a row that is gone,
// ended or unreadable is dropped too. Other stores pass.
std::vector<Hint> readable_only(sql::Connection& conn, const std::string& table, std::vector<Hint> hints,
                                memory_layers::Reader reader, int64_t reader_project,
                                std::optional<int64_t> user_project, double now);

std::vector<Hint> project_hints(int64_t project_id, std::string_view text, const std::vector<Vec>& recent,
                                size_t limit);
// For a message arriving in a session's inbox: nothing for trivial messages
// or a session without a project; the session's recent turns give novelty.
// The recall head and threshold come from recall_head::active (none: the plain mode).
std::vector<Hint> inbound_hints(const std::string& session, const std::string& machine, std::string_view text, int kind,
                                size_t limit);

}  // namespace brek::ambient_recall

namespace brek::ambient_recall {

// Each hint's line (Hint::line).
std::string hint_line(const Hint& hint, double now);
// The hints of a new session's brief (recall_hints::brief_block).
std::string brief_block(const std::vector<Hint>& hints, double now);

}  // namespace brek::ambient_recall
