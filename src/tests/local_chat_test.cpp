#include "local_chat/local_chat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace brek;
using local_chat::Places;
namespace fs = std::filesystem;

namespace {

// The application's chat entry as a script: what it was given, what it answers, what was released.
std::string g_seen;
int32_t g_tokens = 0;
const char* g_answer = nullptr;
int g_released = 0;

char* scripted_chat(const char* messages, int32_t max_tokens) {
    g_seen = messages;
    g_tokens = max_tokens;
    return g_answer ? ::strdup(g_answer) : nullptr;
}
void scripted_free(char* answer) {
    ++g_released;
    std::free(answer);
}

void make_model(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << "{}";
}

}  // namespace

TEST(LocalChat, AModelIsFoundInTheFirstPlaceThatHoldsIt) {
    const fs::path root = fs::path(std::getenv("HOME")).parent_path() / "places";
    const Places all{root / "opt/brek/bin/BrekTerminal", root / "home", root / "data"};
    const fs::path installed = root / "opt/brek/share/BrekTerminal/LFM2";
    const fs::path data = root / "data/BrekTerminal/models/LFM2";
    EXPECT_EQ(local_chat::model_candidates("LFM2", all),
              (std::vector<fs::path>{installed, data, root / "home/models/LFM2", "models/LFM2"}));
    EXPECT_EQ(local_chat::model_candidates("LFM2", Places{root / "bin/brek", std::nullopt, root / "data"}),
              (std::vector<fs::path>{root / "share/BrekTerminal/LFM2", "models/LFM2"}));  // no HOME
    // Without XDG_DATA_HOME the data folder is under HOME.
    EXPECT_EQ(local_chat::model_candidates("m", Places{std::nullopt, root / "home", std::nullopt})[0],
              root / "home/.local/share/BrekTerminal/models/m");

    // None there: the first candidate names where it should be.
    EXPECT_EQ(local_chat::resolve_mlx_model("LFM2", all), installed.string());
    EXPECT_EQ(local_chat::resolve_mlx_model("LFM2", Places{std::nullopt, root / "home", root / "data"}), data.string());
    make_model(data);
    fs::create_directories(installed);  // a folder without config.json is no model
    EXPECT_EQ(local_chat::resolve_mlx_model("LFM2", all), data.string());
    make_model(installed);
    EXPECT_EQ(local_chat::resolve_mlx_model("LFM2", all), installed.string());
}

TEST(LocalChat, OneChatGoesThroughTheApplicationsEntry) {
    g_answer = "4";
    EXPECT_EQ(local_chat::mlx_chat({{"user", "2+2?"}}, 16).error().message,
              "local_research: no local model is available (the application registered no chat function)");
    local_chat::set_chat_fns(scripted_chat, scripted_free);
    g_released = 0;
    auto r = local_chat::mlx_chat({{"system", "Be brief."}, {"user", "2+2? \"quoted\""}}, 16);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "4");
    EXPECT_EQ(g_seen, R"([{"content":"Be brief.","role":"system"},{"content":"2+2? \"quoted\"","role":"user"}])");
    EXPECT_EQ(g_tokens, 16);
    EXPECT_EQ(g_released, 1);

    g_answer = "bad \xff byte";  // whatever the model says is its answer, made valid text
    EXPECT_EQ(*local_chat::mlx_chat({}, 1), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(g_seen, "[]");
    g_answer = nullptr;
    EXPECT_EQ(local_chat::mlx_chat({{"user", "x"}}, 1).error().message,
              "local_research: chat generation returned null");
    local_chat::set_chat_fns(nullptr, nullptr);
}
