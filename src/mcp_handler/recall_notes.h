#pragma once
// What agents looked up and opened, for the recall ledger: a search's first
// results and an item an agent read in full. The ledger lives above the tool
// server and fills this slot when it starts; until then nothing is recorded.

#include "base/hook.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brek::mcp_handler {

struct RecallLedger {
    // A search by `session` over `store` ("research", "rule", ...): the ids of
    // its first results (at most three) and the first result's score.
    std::function<void(std::optional<int64_t> session, std::string_view store, const std::vector<int64_t>& ids,
                       std::optional<float> top_score)>
        note_search;
    // An agent read one item of `store` in full.
    std::function<void(std::optional<int64_t> session, std::string_view store, int64_t id)> note_agent_open;
};
extern Hook<RecallLedger> RECALL_LEDGER;

void note_search(std::optional<int64_t> session, std::string_view store, const std::vector<int64_t>& ids,
                 std::optional<float> top_score);
void note_agent_open(std::optional<int64_t> session, std::string_view store, int64_t id);

}  // namespace brek::mcp_handler
