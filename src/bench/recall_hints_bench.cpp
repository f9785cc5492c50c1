// Recall hints and topics, each beside its anchor in the same run:
//  - the topic vote for one text over the 5,312-vector pool beside a plain dot
//    loop over the same vectors (goal: under 2 ms and within 1.5x the loop);
//  - replacement suggestions over 20,000 memory rows beside a bare SELECT of
//    the same candidates (goal: under 50 ms);
//  - attaching ready hints to a delivery (goal: p99 under 50 µs).

#include "bench/bench_registry.h"
#include "recall_hints/recall_hints.h"
#include "replace_hints/replace_hints.h"
#include "topic_tags_core/topic_tags_core.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

using namespace brek;
using bench::Clock;
using bench::seconds_since;

namespace {

std::vector<float> unit_vector(std::mt19937& rng, size_t dim) {
    std::normal_distribution<float> n;
    std::vector<float> v(dim);
    float norm = 0;
    for (auto& x : v) {
        x = n(rng);
        norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
}

double vote(std::mt19937& rng) {
    const auto pool = topic_tags_core::parse_pool(topic_tags_core::pool_text());
    if (!pool) return -1;
    std::vector<std::vector<float>> vectors;
    std::vector<uint32_t> topics;
    for (const auto& e : *pool) {
        vectors.push_back(unit_vector(rng, 256));
        topics.push_back(e.topic);
    }
    const int rounds = 300;
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < rounds; ++i) queries.push_back(unit_vector(rng, 256));
    float sink = 0;
    auto start = Clock::now();
    for (const auto& q : queries) {
        float s = 0;
        for (const auto& v : vectors)
            for (size_t i = 0; i < v.size(); ++i) s += q[i] * v[i];
        sink += s;
    }
    const double loop = seconds_since(start) / rounds;
    start = Clock::now();
    for (const auto& q : queries) sink += topic_tags_core::knn_scores(q, vectors, topics, 10)[0];
    const double voted = seconds_since(start) / rounds;
    fmt::print(
        "topic vote, 5,312 vectors  {:8.3f} ms   plain dot loop {:8.3f} ms   ratio {:.2f}   (goal < 2 ms, "
        "ratio <= 1.5)   [{}]\n",
        voted * 1e3, loop * 1e3, voted / loop, sink > 1e30 ? "!" : "ok");
    return voted;
}

int suggestions(std::mt19937& rng) {
    auto conn = sql::Connection::open_memory();
    if (!conn) return 1;
    if (!conn->exec("CREATE TABLE mem (id INTEGER PRIMARY KEY, project_id INTEGER, title TEXT, embedding BLOB, "
                    "created_at REAL, superseded_by INTEGER, valid_until REAL, layer TEXT);"
                    "CREATE INDEX mem_project ON mem(project_id);"))
        return 1;
    const double now = 1.8e9;
    {
        auto tx = sql::Transaction::immediate(*conn);
        for (int i = 0; i < 20001; ++i) {
            const std::string blob = vector_bytes::from_floats(unit_vector(rng, 256));
            (void)conn->execute("INSERT INTO mem VALUES (?1, 1, ?2, ?3, ?4, NULL, NULL, 'fact')", int64_t(i + 1),
                                fmt::format("row {}", i),
                                sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                                i == 20000 ? now : now - 7200);
        }
        (void)tx->commit();
    }
    const int rounds = 20;
    auto start = Clock::now();
    size_t read = 0;
    for (int r = 0; r < rounds; ++r) {
        auto stmt = conn->prepare(
            "SELECT id, project_id, title, embedding FROM mem WHERE project_id IN (1) AND id != ?1 AND embedding IS "
            "NOT "
            "NULL AND superseded_by IS NULL AND (valid_until IS NULL OR valid_until > ?2) AND COALESCE(layer, 'fact') "
            "IN ('decision', 'fact', 'user') AND created_at < ?3");
        if (!stmt || !stmt->bind(1, int64_t(20001)) || !stmt->bind(2, now) || !stmt->bind(3, now - 3600)) return 1;
        while (true) {
            auto row = stmt->step();
            if (!row || !*row) break;
            read += stmt->blob(3).size();
        }
    }
    const double bare = seconds_since(start) / rounds;
    start = Clock::now();
    size_t found = 0;
    for (int r = 0; r < rounds; ++r)
        if (auto s = replace_hints::suggest_into(*conn, "mem", 20001, {1}, now)) found += s->size();
    const double suggest = seconds_since(start) / rounds;
    fmt::print(
        "suggest_into, 20,000 rows  {:8.3f} ms   bare SELECT     {:8.3f} ms   ratio {:.2f}   (goal < 50 ms)   "
        "[{} read]\n",
        suggest * 1e3, bare * 1e3, suggest / bare, read > 0 ? "ok" : "nothing");
    return 0;
}

int attach() {
    auto home = bench::RegistryHome::make("brek-recall-hints-bench");
    if (!home) return 1;
    recall_hints::detail::Recall stand_in;
    stand_in.inbound = [](const std::string&, const std::string&, const std::string& text, int, size_t) {
        const int64_t base = int64_t(text.size()) * 10;
        return std::vector<recall_hints::Hint>{
            *recall_hints::Hint::make(recall_hints::Store::Memory, base, "Deploys need a tag", "shop", std::nullopt, 0,
                                      0.9f),
            *recall_hints::Hint::make(recall_hints::Store::Research, base + 1, "yaml tabs", "", std::nullopt, 0, 0.8f)};
    };
    recall_hints::detail::set_recall(stand_in);
    const int rows = 2000;
    std::vector<agent_inbox::InboxEntry> entries;
    for (int i = 0; i < rows; ++i) {
        agent_inbox::InboxEntry e;
        e.id = i + 1;
        e.from_session = "lead";
        e.to_session = "eng";
        e.to_machine = "local";
        e.kind = "message";
        e.body = "why does the parser choke on tabs " + std::string(size_t(i % 50), 'x');
        e.to_session_id = 1000 + i;  // a session each, so no hourly cap applies
        entries.push_back(std::move(e));
    }
    for (const auto& e : entries) {
        recall_hints::prefetch(e);
        recall_hints::detail::wait_idle();
    }
    std::vector<double> samples;
    size_t blocks = 0;
    for (const auto& e : entries) {
        auto start = Clock::now();
        blocks += recall_hints::attach_for_delivery(e).empty() ? 0 : 1;
        samples.push_back(seconds_since(start));
    }
    recall_hints::detail::wait_idle();
    std::vector<double> again;
    for (const auto& e : entries) {
        auto start = Clock::now();
        (void)recall_hints::attach_for_delivery(e);
        again.push_back(seconds_since(start));
    }
    fmt::print(
        "attach_for_delivery        p50 {:6.1f} µs   p99 {:6.1f} µs   (goal p99 < 50 µs)   retry p99 {:6.1f} µs   "
        "[{} of {} with hints]\n",
        bench::percentile(samples, 0.5) * 1e6, bench::percentile(samples, 0.99) * 1e6,
        bench::percentile(again, 0.99) * 1e6, blocks, rows);
    recall_hints::detail::reset();
    return 0;
}

}  // namespace

int main() {
    std::mt19937 rng(38);
    if (vote(rng) < 0) return 1;
    if (suggestions(rng) != 0) return 1;
    return attach();
}
