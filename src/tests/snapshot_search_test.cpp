#include "snapshot_search/snapshot_search.h"

#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "session_log/db.h"
#include "support/model_service_standin.h"
#include "support/quiet_machine.h"
#include "support/tiny_tokenizer.h"
#include "vector_bytes/vector_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace brek;
using namespace brek::snapshot_search;

namespace {

using Vec = std::vector<float>;

class SnapshotSearch : public ::testing::Test {
protected:
    void SetUp() override {
        embed::detail::reset();
        embed_migrate::detail::reset();
        quiet();
        brek::testing::write_tiny_tokenizer(*embed::model_dir());
        m_service = std::make_unique<brek::testing::ModelServiceStandIn>();
        ASSERT_TRUE(embed::init_default());
        auto conn = session_log::open_db();
        ASSERT_TRUE(conn) << conn.error().message;
        auto q = embed::embed_text(kQuery);
        ASSERT_TRUE(q) << q.error().message;
        // An orthonormal frame whose first axis is the query, so a stored
        // vector's similarity is its first coordinate.
        m_axes.push_back(*q);
        for (int k = 1; k < 4; ++k) {
            Vec v(kDim);
            for (size_t i = 0; i < kDim; ++i) v[i] = std::sin(float(i * (k + 3)) + float(k));
            for (const auto& a : m_axes) {
                float d = 0;
                for (size_t i = 0; i < kDim; ++i) d += v[i] * a[i];
                for (size_t i = 0; i < kDim; ++i) v[i] -= d * a[i];
            }
            float n = 0;
            for (float x : v) n += x * x;
            for (float& x : v) x /= std::sqrt(n);
            m_axes.push_back(v);
        }
    }
    void TearDown() override {
        m_service.reset();
        embed::detail::reset();
        embed_migrate::detail::reset();
    }
    void quiet(std::optional<uint64_t> free_mb = 8000) {
        embed_migrate::detail::reset();  // the holds cache their answers
        embed_migrate::detail::set_sources(brek::testing::quiet_sources(std::nullopt, free_mb));
    }
    Vec combo(std::vector<float> coords) const {
        Vec v(kDim, 0.0f);
        for (size_t k = 0; k < coords.size(); ++k)
            for (size_t i = 0; i < kDim; ++i) v[i] += coords[k] * m_axes[k][i];
        return v;
    }
    static std::string hex(const Vec& v) {
        const std::string bytes = vector_bytes::from_floats(v);
        static const char* d = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out;
    }
    void sql(const std::string& statement) {
        auto conn = session_log::memory_db();
        ASSERT_TRUE(conn);
        auto r = conn->exec(statement);
        ASSERT_TRUE(r) << r.error().message << " in " << statement;
    }
    void snapshot(int id, const std::string& name, const std::string& kind, const Vec& v,
                  const std::string& project = "NULL") {
        sql("INSERT INTO session_snapshots (id, tmux_session_name, machine_id, project_id, content, content_hash, "
            "embedding, captured_at, kind) VALUES (" +
            std::to_string(id) + ", '" + name + "', 'local', " + project + ", 'text " + std::to_string(id) + "', 'h" +
            std::to_string(id) + "', X'" + hex(v) + "', " + std::to_string(id) + ", '" + kind + "')");
    }
    static std::vector<int64_t> ids(const std::vector<SnapshotResult>& r) {
        std::vector<int64_t> out;
        for (const auto& x : r) out.push_back(x.id);
        return out;
    }

    static constexpr const char* kQuery = "where did the parser tests fail";
    std::unique_ptr<brek::testing::ModelServiceStandIn> m_service;
    std::vector<Vec> m_axes;
};

TEST(SnapshotPool, CapacityFollowsTheLimitAndKeepsTheBest) {
    EXPECT_EQ(CandidatePool(3).capacity(), 64u);
    EXPECT_EQ(CandidatePool(20).capacity(), 200u);
    EXPECT_EQ(CandidatePool(100).capacity(), 512u);
    EXPECT_EQ(CandidatePool(0).capacity(), 64u);
    CandidatePool pool(1);
    for (int i = 0; i < 100; ++i) pool.push({.id = i, .score = float(i % 50)}, {});
    float low = 100;
    for (const auto& [r, e] : pool.items()) low = std::min(low, r.score);
    EXPECT_EQ(pool.items().size(), 64u);
    EXPECT_EQ(low, 18.0f);  // the 64 best of two runs of 0..49
}

TEST_F(SnapshotSearch, UserQueriesWeighDoubleNearDuplicatesFoldAndOddLengthsNeverHit) {
    const float c_x = 0.837f, c_y = std::sqrt(1 - 0.45f * 0.45f - c_x * c_x);
    const float d_x = 0.7968f, d_y = std::sqrt(1 - 0.16f - d_x * d_x);
    snapshot(1, "a", "user_query", combo({0.3f, 0, std::sqrt(0.91f)}));
    snapshot(2, "b", "turn", combo({0.5f, std::sqrt(0.75f)}));
    snapshot(3, "c", "turn", combo({0.45f, c_x, c_y}));    // 0.95 with b: folded into it
    snapshot(4, "d", "turn", combo({0.4f, d_x, 0, d_y}));  // 0.89 with b: kept
    Vec short_one = combo({1.0f});
    short_one.resize(255);
    Vec long_one = combo({1.0f});
    long_one.resize(384, 0.0f);
    snapshot(5, "e", "turn", short_one);
    snapshot(6, "f", "turn", long_one);

    auto r = search(kQuery, 10, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ids(*r), (std::vector<int64_t>{1, 2, 4}));
    EXPECT_NEAR((*r)[0].score, 0.6f, 1e-3);
    EXPECT_EQ((*r)[0].content, "text 1");
    EXPECT_EQ((*r)[0].source, "snapshot");

    auto one = search(kQuery, 0, std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_EQ(ids(*one), std::vector<int64_t>{1});
}

TEST_F(SnapshotSearch, ProjectsAndTheCentralStreamDecideWhatIsSearched) {
    sql("INSERT INTO projects (id, machine_id, project_name, project_path, created_at, updated_at) VALUES "
        "(1, 'local', 'billing', '/b', 1, 1), (2, 'local', 'other', '/o', 1, 1)");
    sql("INSERT OR IGNORE INTO cs_machines (id, label, kind) VALUES ('local', 'here', 'local')");
    sql("INSERT INTO cs_projects (id, machine_id, path, name) VALUES (1, 'local', '/b', 'billing')");
    sql("INSERT INTO cs_agent_sessions (id, machine_id, tmux_name, project_id) VALUES (1, 'local', 'streamed', 1)");
    sql("INSERT INTO cs_turns (id, session_id, seq, role, content, started_at) VALUES "
        "(10, 1, 1, 'human', 'asked about tests', 5), (11, 1, 2, 'agent', 'answered', 6)");
    sql("INSERT INTO cs_turn_embeddings (turn_id, model, dim, embedding) VALUES "
        "(10, 'tembra_fp16_256', 256, X'" +
        hex(combo({0.35f, 0, 0, std::sqrt(1 - 0.35f * 0.35f)})) +
        "'), "
        "(11, 'tembra_fp16_256', 256, X'" +
        hex(combo({0.9f, std::sqrt(0.19f)})) + "')");
    snapshot(1, "streamed", "turn", combo({1.0f}), "1");  // its session is in the stream: never a hit
    snapshot(2, "plain", "turn", combo({0.5f, 0, std::sqrt(0.75f)}), "1");
    snapshot(3, "elsewhere", "turn", combo({0.8f, 0, 0, 0.6f}), "2");
    snapshot(4, "loose", "turn", combo({0.6f, 0, -0.8f}));

    auto all = search(kQuery, 10, std::nullopt);
    ASSERT_TRUE(all) << all.error().message;
    // 11 (0.9), 3 (0.8), 10 (human 0.35 x 2), 4 (0.6), 2 (0.5)
    EXPECT_EQ(ids(*all), (std::vector<int64_t>{11, 3, 10, 4, 2}));
    EXPECT_EQ((*all)[0].source, "cs");
    EXPECT_EQ((*all)[0].content, "answered");
    EXPECT_EQ((*all)[2].kind, "human");

    auto billing = search(kQuery, 10, std::string("billing"));
    ASSERT_TRUE(billing);
    EXPECT_EQ(ids(*billing), (std::vector<int64_t>{11, 10, 2}));
    EXPECT_EQ((*billing)[2].project_name, "billing");
}

TEST_F(SnapshotSearch, PendingSnapshotsAreEmbeddedUnlessTheMigrationHolds) {
    std::string big;
    while (big.size() < 5000) big += "\xc3\xa9t\xc3\xa9 ";
    sql("INSERT INTO session_snapshots (id, tmux_session_name, machine_id, content, content_hash, captured_at, kind) "
        "VALUES (1, 's', 'local', 'old screen text', 'h1', 1, 'turn'), (2, 's', 'local', '" +
        big + "', 'h2', 2, 'turn'), (3, 'agent', 'local', 'a question', 'uq_3', 3, 'user_query')");

    quiet(10);  // short of memory: the migration holds
    const size_t asked = m_service->rows_embedded();
    auto held = embed_pending();
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(m_service->rows_embedded(), asked);

    quiet();
    auto n = embed_pending();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 3);
    auto conn = session_log::shared_ro();
    auto lengths = conn->query_int("SELECT COUNT(*) FROM session_snapshots WHERE length(embedding) = 1024");
    EXPECT_EQ(**lengths, 3);
    EXPECT_EQ(*embed_pending(), 0);

    auto before = search("a question", 10, std::nullopt);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 3u);
    auto cleared = invalidate_for_model_change();
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, 3);
    auto after = search("a question", 10, std::nullopt);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

}  // namespace
