#include "project_memory/project_memory.h"

#include "base/paths.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "memory_layers/memory_layers.h"
#include "session_log/db.h"
#include "session_log/projects.h"
#include "support/model_service_standin.h"
#include "support/tiny_tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace brek {
namespace {

using testing::ModelServiceStandIn;
using json = nlohmann::json;

// The four switch positions: central stream on or off, layers on or off.
struct Switches {
    bool stream;
    bool layers;
};

std::string switch_name(const ::testing::TestParamInfo<Switches>& info) {
    return std::string(info.param.stream ? "Stream" : "Legacy") + (info.param.layers ? "Layered" : "Flat");
}

class ProjectMemory : public ::testing::TestWithParam<Switches> {
protected:
    void SetUp() override {
        ::setenv("BREK_CENTRAL_STREAM", GetParam().stream ? "1" : "0", 1);
        ::setenv("BREK_MEMORY_LAYERS", GetParam().layers ? "1" : "0", 1);
        central_stream::detail::reset_switch_cache();
        embed::detail::reset();
        testing::write_tiny_tokenizer(*embed::model_dir());
        m_service = std::make_unique<ModelServiceStandIn>();
        ASSERT_TRUE(embed::init_default());
        m_project = make_project("/tmp/proj-a");
    }
    void TearDown() override {
        m_service.reset();
        embed::detail::reset();
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::unsetenv("BREK_MEMORY_LAYERS");
        central_stream::detail::reset_switch_cache();
    }

    // A project in both id spaces; its id in the one in use.
    int64_t make_project(const std::string& path) {
        auto legacy = session_log::register_project("local", std::nullopt, path);
        EXPECT_TRUE(legacy && *legacy);
        auto rw = session_log::shared_rw();
        EXPECT_TRUE(rw);
        EXPECT_TRUE(rw->conn().execute("INSERT INTO cs_projects (legacy_project_id, machine_id, path) VALUES (?1, 'local', ?2)",
                                **legacy, path));
        return GetParam().stream ? rw->conn().last_insert_rowid() : **legacy;
    }
    std::vector<float> vector_of(const std::string& text) {
        return *embed::cut(ModelServiceStandIn::raw_for(embed::tokenize(text)->ids));
    }
    std::string text_of(const std::string& title, const std::string& body) {
        return GetParam().layers ? embed::document_text(title, body) : title + "\n" + body;
    }
    template <typename... Args>
    std::optional<int64_t> int_of(const std::string& sql, const Args&... args) {
        auto rw = session_log::shared_rw();
        auto v = rw->conn().query_int(sql, args...);
        EXPECT_TRUE(v) << v.error().message;
        return v ? *v : std::nullopt;
    }

    std::unique_ptr<ModelServiceStandIn> m_service;
    int64_t m_project = 0;
};

TEST_P(ProjectMemory, StoreReplacesByKeyInTheActiveTable) {
    const std::string table = GetParam().stream ? "cs_project_memory" : "project_memory";
    EXPECT_EQ(project_memory::active_table(), table);

    auto id = project_memory::store(m_project, "fact", "Build", "make");
    ASSERT_TRUE(id) << id.error().message;
    auto first = **project_memory::get(*id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*project_memory::store(m_project, "fact", "Build", "ninja"), *id);
    EXPECT_NE(*project_memory::store(m_project, "next", "Build", "later"), *id);
    auto second = **project_memory::get(*id);
    EXPECT_EQ(second.body, "ninja");
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_GT(second.updated_at, first.updated_at);

    // The vector is the engine's for the text form of this switch position.
    {
        auto rw = session_log::shared_rw();
        auto cands = project_memory::candidates(rw->conn(), m_project);
        ASSERT_EQ(cands.size(), 2u);
        for (const auto& c : cands)
            if (c.id == *id) EXPECT_EQ(c.embedding, vector_of(text_of("Build", "ninja")));
        if (GetParam().layers)
            EXPECT_EQ(**rw->conn().query_int(fmt::format("SELECT embed_v FROM {} WHERE id = ?1", table), *id), 2);
    }

    auto listed = project_memory::query(m_project, std::nullopt);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].category, "fact");
    EXPECT_EQ((*project_memory::query(m_project, std::string("next")))[0].body, "later");

    EXPECT_TRUE(*project_memory::remove(m_project, "next", "Build"));
    EXPECT_FALSE(*project_memory::remove(m_project, "next", "Build"));
    EXPECT_FALSE(project_memory::get(*id + 100)->has_value());
    EXPECT_EQ(project_memory::query(m_project, std::nullopt)->size(), 1u);
}

TEST_P(ProjectMemory, EngineDownStoresWithoutAVectorAndClearsTheOldOne) {
    auto id = *project_memory::store(m_project, "fact", "k", "v1");
    m_service->set_embed_reply(R"({"ok":false,"error":"down"})");
    EXPECT_EQ(*project_memory::store(m_project, "fact", "k", "v2"), id);
    EXPECT_EQ((**project_memory::get(id)).body, "v2");
    auto rw = session_log::shared_rw();
    EXPECT_TRUE(project_memory::candidates(rw->conn(), m_project).empty());
}

TEST_P(ProjectMemory, RecallKeepsOnly256ElementVectors) {
    const std::string table = project_memory::active_table();
    auto rw = session_log::shared_rw();
    auto& conn = rw->conn();
    if (!GetParam().layers) ASSERT_TRUE(memory_layers::migrate(conn, table));  // system rows need the layer columns
    std::vector<float> v256(256, 0.5f), v255(255, 0.5f);
    auto put = [&](const std::string& title, const std::string& blob, const char* slot) {
        ASSERT_TRUE(conn.execute(fmt::format("INSERT INTO {} (project_id, category, title, body, embedding, slot_key) "
                                             "VALUES (?1, 'fact', ?2, 'b', ?3, ?4)",
                                             table),
                                 m_project, title,
                                 sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                                 slot));
    };
    put("whole", project_memory::embedding_to_blob(v256) + "x", " System:tz ");  // 1025 bytes: 256 floats
    put("short", project_memory::embedding_to_blob(v255), "system:b");           // 1020 bytes: 255 floats
    put("plain", project_memory::embedding_to_blob(v256), nullptr);
    EXPECT_EQ(project_memory::candidates(conn, m_project).size(), 2u);
    auto system = project_memory::system_candidates(conn, m_project, 1e12);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].title, "whole");
    EXPECT_EQ(system[0].embedding, v256);
    EXPECT_TRUE(project_memory::read_candidates(conn, "SELECT nonsense", m_project, std::nullopt).empty());

    std::vector<std::pair<std::string, std::vector<float>>> anchors{{"a", v256}, {"b", std::vector<float>(768, 1)}};
    ASSERT_EQ(*project_memory::set_anchors_in(conn, table, 1, anchors, 5), 1);
    ASSERT_EQ(*project_memory::set_anchors_in(conn, table, 1, anchors, 6), 1);  // replaced as a set
    ASSERT_EQ(*project_memory::set_anchors_in(conn, "other_table", 1, anchors, 6), 1);
    auto map = project_memory::anchors(conn);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[1].size(), 1u);
}

TEST_P(ProjectMemory, SetupFinishedAndTheUserProject) {
    EXPECT_FALSE(project_memory::setup_finished(m_project));
    ASSERT_TRUE(project_memory::store(m_project, "x", "setup step", "nothing yet"));
    ASSERT_TRUE(project_memory::store(m_project, "y", "other", "Setup Finished"));
    EXPECT_FALSE(project_memory::setup_finished(m_project));
    ASSERT_TRUE(project_memory::store(m_project, "z", "Setup Step", "all SETUP FINISHED here"));
    EXPECT_TRUE(project_memory::setup_finished(m_project));
    const auto other = make_project("/tmp/proj-b");
    ASSERT_TRUE(project_memory::store(other, "x", "  Setup DONE ", ""));
    EXPECT_TRUE(project_memory::setup_finished(other));

    EXPECT_EQ(project_memory::user_project_id(), std::nullopt);
    const auto manager = make_project((*paths::app_support_dir() / "manager").string());
    EXPECT_EQ(project_memory::user_project_id(), manager);
}

INSTANTIATE_TEST_SUITE_P(Switches, ProjectMemory,
                         ::testing::Values(Switches{false, false}, Switches{false, true}, Switches{true, false},
                                           Switches{true, true}),
                         switch_name);

TEST(ProjectMemoryAnchors, ParseRefusesWhatItCannotRecord) {
    struct Case {
        json value;
        std::optional<std::vector<std::string>> accepted;
        std::string refusal;
    };
    const std::string long_one(241, 'a');
    const Case cases[] = {
        {json(nullptr), std::vector<std::string>{}, ""},
        {json::array(), std::vector<std::string>{}, ""},
        {json{" ", "\n"}, std::vector<std::string>{}, ""},
        {json{"when  the\n build fails", "on deploy"},
         std::vector<std::string>{"when the build fails", "on deploy"}, ""},
        {json("one"), std::nullopt, "anchors must be a list of 2-4 short sentences"},
        {json{1, 2}, std::vector<std::string>{}, ""},
        {json{"one"}, std::nullopt, "Not recorded: give 2-4 anchors, each a non-empty sentence (got 1 usable of 1)."},
        {json{"one", 2}, std::nullopt,
         "Not recorded: give 2-4 anchors, each a non-empty sentence (got 1 usable of 2)."},
        {json{"a", "b", "c", "d", "e"}, std::nullopt,
         "Not recorded: give 2-4 anchors, each a non-empty sentence (got 5 usable of 5)."},
        {json{"ok", long_one}, std::nullopt,
         "Not recorded: an anchor is one short situation (at most 240 characters): \"" + std::string(40, 'a') +
             "\u2026\""},
        {json{"ok", std::string(80, 'x') + std::string(80, 'x')}, std::vector<std::string>{"ok", std::string(160, 'x')},
         ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto r = project_memory::parse_anchors(cases[i].value);
        if (cases[i].accepted) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *cases[i].accepted);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), cases[i].refusal);
        }
    }
    // Characters, not bytes: 240 two-byte letters are one short situation.
    std::string umlauts;
    for (int i = 0; i < 240; ++i) umlauts += "\u00e4";
    EXPECT_TRUE(project_memory::parse_anchors(json{"ok", umlauts}));
}

TEST(ProjectMemoryBlob, LittleEndianWithoutHeader) {
    EXPECT_EQ(project_memory::embedding_to_blob({1.0f}), std::string("\x00\x00\x80\x3f", 4));
    EXPECT_EQ(project_memory::blob_to_embedding({0, 0, 0x80, 0x3f, 1, 2}), (std::vector<float>{1.0f}));
    EXPECT_TRUE(project_memory::embedding_to_blob({}).empty());
}

}  // namespace
}  // namespace brek
