#include "brek.h"

#include <gtest/gtest.h>

// The answers' shapes are tested with the engine (core tests, against the
// stand-in model service); here, what the boundary itself decides.
TEST(FlatEmbed, NullOrMalformedArgumentsGiveNull) {
    EXPECT_EQ(brek_embed_rank(nullptr, "[]"), nullptr);
    EXPECT_EQ(brek_embed_rank("q", nullptr), nullptr);
    EXPECT_EQ(brek_embed_texts(nullptr), nullptr);
    for (const char* bad : {"[1]", "{\"a\":\"b\"}", "not json", "[\"a\", null]"}) {
        EXPECT_EQ(brek_embed_rank("q", bad), nullptr) << bad;
        EXPECT_EQ(brek_embed_texts(bad), nullptr) << bad;
    }
}

TEST(FlatEmbed, NothingEmbedsBeforeTheEngineStarts) {
    EXPECT_EQ(brek_embed_texts("[\"a\"]"), nullptr);
    EXPECT_EQ(brek_embed_rank("q", "[\"a\"]"), nullptr);
    brek_embed_warm();  // returns at once; the warm-up finds no engine
    brek_embed_register_inproc(nullptr);
}

TEST(FlatRune, FlushWithNothingChangedReturns) {
    brek_rune_flush_sidecar();
}
