// Stored turns get their embeddings in the background, on the stand-in model
// service: forward in batches, held while background embedding must wait,
// retried after a failure, and found again by the look-back when removed.

#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "support/embed_world.h"
#include "support/log_capture.h"
#include "transcript_ingest/sweep.h"

#include <gtest/gtest.h>

using namespace brek;
using namespace brek::transcript_ingest;

namespace {

class TurnEmbedding : public ::testing::Test {
protected:
    void SetUp() override {
        detail::reset_embedding();
        world = std::make_unique<brek::testing::EmbedWorld>();
        ASSERT_TRUE(world->ready());
        const int64_t id = session_log::insert_tmux_session("emb", "local", std::nullopt, std::nullopt).value();
        central_stream::mirror_session(id);
        m_cs = central_stream::cs_session_id_for(id).value();
    }
    void TearDown() override {
        world.reset();
        detail::reset_embedding();
    }
    void add_turns(int n) {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw);
        std::vector<central_stream::NewRow> rows;
        for (int i = 0; i < n; ++i, ++m_seq)
            ASSERT_TRUE(central_stream::insert_turn(
                rw->conn(), {m_cs, "emb", "local", m_seq, "human", double(m_seq), "test", "turn " + std::to_string(m_seq)},
                rows));
    }
    int64_t count(const std::string& q) {
        auto conn = session_log::memory_db();
        return conn->query_int(q).value_or(std::nullopt).value_or(-1);
    }
    std::unique_ptr<brek::testing::EmbedWorld> world;
    int64_t m_cs = 0;
    int64_t m_seq = 0;
};

TEST_F(TurnEmbedding, BatchesStoreLittleEndianVectorsOfTheModel) {
    add_turns(3);
    embed_pending_turns();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings WHERE model = 'tembra_fp16_256' AND dim = 256 AND "
                    "length(embedding) = 1024"),
              3);
    add_turns(2);
    embed_pending_turns();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 5);
}

TEST_F(TurnEmbedding, HoldWaitsAndAFailureIsRetried) {
    add_turns(2);
    brek::testing::quiet_machine(std::nullopt, true);  // a voice stream is open
    embed_pending_turns();
    EXPECT_EQ(detail::embed_tick(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 0);

    embed_migrate::detail::reset();  // the hold's answer is cached
    brek::testing::quiet_machine();
    brek::testing::LogCapture logs;
    world->service().stop();
    embed_pending_turns();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 0);
    ASSERT_FALSE(logs.warnings().empty());
    EXPECT_TRUE(logs.warnings()[0].starts_with("transcript_ingest: embed turn "));
    world->service().start();
    for (int i = 0; i < 50 && count("SELECT COUNT(*) FROM cs_turn_embeddings") < 2; ++i) {
        embed_pending_turns();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 2);
}

TEST_F(TurnEmbedding, RemovedEmbeddingsBelowTheMarkFoundByTheLookBack) {
    add_turns(3);
    embed_pending_turns();
    ASSERT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 3);
    // A restart: the marks start at the highest embedded turn.
    detail::reset_embedding();
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec("DELETE FROM cs_turn_embeddings WHERE turn_id = (SELECT MIN(turn_id) FROM "
                                    "cs_turn_embeddings)"));
    }
    embed_pending_turns();  // tick 0 looks back at once
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 3);
    {
        auto rw = session_log::shared_rw();
        ASSERT_TRUE(rw->conn().exec("DELETE FROM cs_turn_embeddings WHERE turn_id = (SELECT MIN(turn_id) FROM "
                                    "cs_turn_embeddings)"));
    }
    for (int i = 1; i < 15; ++i) embed_pending_turns();  // forward only: nothing above the mark
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 2);
    embed_pending_turns();  // the 15th call looks back again
    EXPECT_EQ(count("SELECT COUNT(*) FROM cs_turn_embeddings"), 3);
}

}  // namespace
