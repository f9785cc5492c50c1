#include "brek.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string take(char* raw) {
    EXPECT_NE(raw, nullptr);
    std::string text = raw ? raw : "";
    brek_free_string(raw);
    return text;
}

std::string g_loaded;
int32_t ready() { return g_loaded.empty() ? 0 : 1; }
int32_t load(const char* folder) {
    if (std::string(folder) != "/models/good") return 7;
    g_loaded = folder;
    return 0;
}

TEST(FlatUpkeep, WatchFiguresAndTheModelLoaderSlot) {
    const auto stats = nlohmann::json::parse(take(brek_watch_stats()));
    EXPECT_EQ(stats["idle_ticks"], 0);
    EXPECT_EQ(stats["notified"], 0);
    EXPECT_TRUE(stats["armed"].is_number_unsigned());
    EXPECT_EQ(brek_watch_on_idle("eng", "screen", 30), nullptr);

    // No application model: nothing is ready and nothing loads.
    EXPECT_EQ(brek_mlx_is_ready(), 0);
    EXPECT_EQ(brek_mlx_load("/models/good"), -1);
    EXPECT_EQ(brek_mlx_load(nullptr), -1);

    brek_set_mlx_load_fns(ready, load);
    EXPECT_EQ(brek_mlx_is_ready(), 0);
    EXPECT_EQ(brek_mlx_load("/models/bad"), -1);  // any failure reads -1
    EXPECT_EQ(brek_mlx_load("/models/good"), 0);
    EXPECT_EQ(brek_mlx_is_ready(), 1);

    brek_set_mlx_load_fns(ready, nullptr);
    EXPECT_EQ(brek_mlx_is_ready(), 0);
}

}  // namespace
