#pragma once
// The topic tagging worker: labels user turns, memory rows and journal beats
// with topics in the background, a few dozen rows every fifteen seconds, and
// keeps the embedded example pool in sessions.db.

#include "base/error.h"
#include "base/sqlite.h"
#include "topic_tags_core/topic_tags_core.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brek::topic_tags {

// Texts in, one vector per text out (the engine's batch embedding in the worker).
using Embedder = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;

struct Pool {
    std::vector<std::vector<float>> vectors;
    std::vector<uint32_t> topics;
};

// The pool's vectors, embedded and stored when the stored ones do not match the pool.
Result<Pool> load_pool(sql::Connection& conn, const Embedder& embed);
Result<Pool> load_pool_text(sql::Connection& conn, const Embedder& embed, std::string_view pool_text,
                            std::string_view version);
// The first text labelled with the others as its context: a topic name or "".
Result<std::string> tag_texts(const std::vector<std::string>& prepared, const Pool& pool, const Embedder& embed);
// Row id → topic of the table's labelled rows; empty when the table has no topic column.
std::map<int64_t, std::string> row_topics(sql::Connection& conn, const std::string& table);

void migrate(sql::Connection& conn);
Result<int64_t> start_id(sql::Connection& conn);
struct NewTurns {
    int64_t read = 0;
    std::vector<double> ms;  // per labelled turn
};
Result<NewTurns> tag_new(sql::Connection& conn, int64_t start, const Pool& pool, const Embedder& embed);
Result<int64_t> retag_old(sql::Connection& conn, int64_t start, const Pool& pool, const Embedder& embed);
Result<int64_t> tag_rows(sql::Connection& conn, const Pool& pool, const Embedder& embed);

// Starts the "topic-tags" worker once per process.
void start();

}  // namespace brek::topic_tags
