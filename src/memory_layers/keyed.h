#pragma once
// Keyed writes: a fact written under a slot key supersedes the live holder of
// that slot (the old row stays as history and the two point at each other);
// the memory_links table where links between rows are proposed and decided;
// the proposers that find candidate links; and the goal-done fact.

#include "base/error.h"
#include "base/sqlite.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::memory_layers {

struct KeyedFact {
    int64_t project_id = 0;
    std::string category;
    std::string title;
    std::string body;
    std::string layer;
    std::string status = "confirmed";
    std::optional<std::string> slot_key;
    std::optional<std::string> kind;
    std::optional<std::string> sensitivity;
    std::optional<std::string> source_ref;
    std::optional<std::vector<uint8_t>> embedding;  // stored unchanged
    std::optional<std::string> origin;
    std::optional<int64_t> written_by;
    std::optional<double> valid_from;
    std::optional<double> valid_until;
};

struct Inserted {
    int64_t id = 0;
    bool operator==(const Inserted&) const = default;
};
struct Replaced {
    int64_t id = 0;
    int64_t old_id = 0;
    bool operator==(const Replaced&) const = default;
};
struct Conflict {
    int64_t existing_id = 0;
    bool operator==(const Conflict&) const = default;
};
struct RefusedSecret {
    bool operator==(const RefusedSecret&) const = default;
};
using WriteOutcome = std::variant<Inserted, Replaced, Conflict, RefusedSecret>;

struct SlotHolder {
    int64_t id = 0;
    std::string status;
};

// One transaction: holder lookup, rename, write and supersede. The caller
// holds the shared read-write connection for the whole call.
Result<WriteOutcome> write_keyed(sql::Connection& conn, const std::string& table, const KeyedFact& fact, double now);
Result<std::optional<SlotHolder>> live_slot_holder(sql::Connection& conn, const std::string& table, int64_t project_id,
                                                   std::string_view layer, std::string_view slot_key, double now);

// Links.
struct Partial {
    std::optional<int64_t> of_parts;
    int64_t parts = 0;
    bool operator==(const Partial&) const = default;
};
struct Rejected {
    bool operator==(const Rejected&) const = default;
};
struct Superseded {
    int64_t older_id = 0;
    int64_t newer_id = 0;
    bool operator==(const Superseded&) const = default;
};
struct Answered {
    bool operator==(const Answered&) const = default;
};
using LinkDecision = std::variant<Partial, Rejected, Superseded, Answered>;

// A new proposal was stored; any existing link of that key blocks it.
bool propose_link(sql::Connection& conn, int64_t older_id, int64_t newer_id, std::string_view kind,
                  const std::optional<std::string>& part, std::optional<float> cosine, double now);
// Errors are texts for the agent that decided.
std::expected<LinkDecision, std::string> decide_link(sql::Connection& conn, const std::string& table, int64_t older_id,
                                                     int64_t newer_id, std::string_view kind,
                                                     const std::optional<std::string>& part, double now,
                                                     std::optional<int64_t> of_parts, bool accept,
                                                     std::optional<int64_t> decided_by);
// Supersedes the older row by the newer one (ending when the newer began);
// true when the older row changed now.
Result<bool> apply_link(sql::Connection& conn, const std::string& table, int64_t older_id, int64_t newer_id);
std::set<int64_t> partly_replaced_ids(sql::Connection& conn);

// Proposers: pure, they write nothing.
struct LinkCandidate {
    int64_t id = 0;
    int64_t project_id = 0;
    double valid_from = 0;
    std::string status;
    std::string title;
    std::string body;
    std::vector<float> embedding;
    // Rows are compared only within equal groups: the layer and the slot key.
    std::string group_a;
    std::string group_b;
};
struct LinkProposal {
    int64_t older_id = 0;
    int64_t newer_id = 0;
    float cosine = 0;
    bool flag = false;
    bool operator==(const LinkProposal&) const = default;
};
struct SlotRow {
    std::optional<std::string> slot_key;
    int64_t id = 0;
    int64_t project_id = 0;
    double valid_from = 0;
};

std::vector<LinkProposal> propose_links(const std::vector<LinkCandidate>& rows);
std::vector<std::pair<int64_t, int64_t>> propose_slot_replacements(const std::vector<SlotRow>& rows);
std::vector<LinkProposal> propose_decision_replacements(const std::vector<LinkCandidate>& rows);
bool says_choice(std::string_view text);
std::set<std::string> topic_words(std::string_view text);

// The done note of goal G-{n}, kept under the slot goal:G-{n}.
Result<WriteOutcome> note_goal_done(sql::Connection& conn, const std::string& table, int64_t project_id, int64_t n,
                                    std::string_view goal, std::string_view evidence, double now,
                                    std::optional<int64_t> written_by);

}  // namespace brek::memory_layers
