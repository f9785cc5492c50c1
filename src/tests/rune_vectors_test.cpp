#include "rune_store/vectors.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune_store/loaded.h"
#include "support/model_service_standin.h"
#include "support/quiet_machine.h"
#include "support/temp_home.h"
#include "support/tiny_tokenizer.h"
#include "vector_index/vector_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

namespace brek {
namespace {

using rune::RuneStore;
using rune::Symbol;
using rune::SymbolRow;
using testing::ModelServiceStandIn;
using testing::TempHome;

std::optional<rune::RuneIndex> published() {
    auto& slot = rune::rune_index_slot();
    std::shared_lock lock(slot.mutex);
    return slot.value;
}

class RuneVectors : public ::testing::Test {
protected:
    void SetUp() override {
        embed::detail::reset();
        embed_migrate::detail::reset();
        quiet();
        testing::write_tiny_tokenizer(*embed::model_dir());
        service = std::make_unique<ModelServiceStandIn>();
        ASSERT_TRUE(embed::init_default());
        forget_loaded();
        (void)vector_index::rune_vectors().clear();
        log::set_observer([this](log::Level, std::string_view, std::string_view m) {
            std::lock_guard lock(log_mutex);
            lines.emplace_back(m);
        });
    }
    void TearDown() override {
        log::set_observer({});
        forget_loaded();
        (void)vector_index::rune_vectors().clear();
        service.reset();
        embed::detail::reset();
        embed_migrate::detail::reset();
    }
    // A machine at rest: nothing holds, and waits take no time.
    void quiet(std::optional<double> idle = std::nullopt) {
        embed_migrate::detail::set_sources(testing::quiet_machine(idle));
    }
    static void forget_loaded() {
        auto& slot = rune::rune_index_slot();
        std::unique_lock lock(slot.mutex);
        slot.value.reset();
    }
    // A later start of the program: nothing loaded, the sidecar file kept.
    static void restart() {
        forget_loaded();
        const auto file = *vector_index::rune_vectors().path();
        const auto aside = file.string() + ".aside";
        std::error_code ec;
        std::filesystem::copy_file(file, aside, ec);
        (void)vector_index::rune_vectors().clear();
        if (!ec) std::filesystem::rename(aside, file);
    }
    RuneStore store() { return *RuneStore::open_default(); }
    void add_symbols(const RuneStore& s, size_t n, bool with_vectors, const std::string& file = "src/a.rs") {
        std::vector<std::pair<SymbolRow, std::optional<std::vector<float>>>> rows;
        for (size_t i = 0; i < n; ++i) {
            // Letters only, so every name tokenizes to its own ids.
            const std::string name{'f', char('a' + i % 26), char('a' + i / 26 % 26)};
            Symbol sym{name, name, file, uint32_t(i + 1), "app", "", ""};
            std::optional<std::vector<float>> v;
            if (with_vectors) v = *embed::cut(ModelServiceStandIn::raw_for({int32_t(i + 1)}));
            rows.emplace_back(SymbolRow::from_symbol(sym), v);
        }
        ASSERT_TRUE(s.replace_file("app", file, rows));
    }
    bool logged(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool logged_prefix(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(text); });
    }

    TempHome home;
    std::unique_ptr<ModelServiceStandIn> service;
    std::mutex log_mutex;
    std::vector<std::string> lines;
};

TEST_F(RuneVectors, PublishingReplacesTheWholeIndex) {
    auto s = store();
    ASSERT_TRUE(s.upsert_project_path("app", "/src/app"));
    rune::publish_index(s, 5);
    EXPECT_EQ(published()->total_symbols, 5u);
    EXPECT_EQ(published()->project_paths.at("app"), "/src/app");
    ASSERT_TRUE(s.conn()->exec("DROP TABLE project_paths"));
    rune::publish_index(s, 0);
    EXPECT_EQ(published()->total_symbols, 0u);
    EXPECT_TRUE(published()->project_paths.empty());
}

TEST_F(RuneVectors, EmptyStoreWithoutSidecarPublishesAnEmptyIndex) {
    rune::ensure_loaded();
    ASSERT_TRUE(published());
    EXPECT_EQ(published()->total_symbols, 0u);
    EXPECT_TRUE(std::filesystem::exists(*vector_index::rune_vectors().path()));
    EXPECT_TRUE(logged_prefix("rune: sidecar unusable (rune: index file not found)"));
}

TEST_F(RuneVectors, MatchingSidecarLoadsAndAStaleOneIsServedWhileRebuilt) {
    auto s = store();
    add_symbols(s, 3, true);
    rune::reload_index_from_store(s);
    EXPECT_TRUE(logged_prefix("rune: streamed 3 embedded rows"));
    restart();
    rune::ensure_loaded();
    EXPECT_EQ(published()->total_symbols, 3u);
    EXPECT_FALSE(rune::detail::rebuilding());
    EXPECT_TRUE(logged_prefix("rune: loaded"));

    add_symbols(s, 4, true);  // the store now has one vector more than the sidecar
    restart();
    rune::ensure_loaded();
    EXPECT_EQ(published()->total_symbols, 3u);  // the stale file, served at once
    rune::ensure_loaded();                      // present: returns at once
    for (int i = 0; i < 300 && (rune::detail::rebuilding() || published()->total_symbols != 4); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(published()->total_symbols, 4u);
    EXPECT_EQ(vector_index::rune_vectors().len(), 4u);
}

TEST_F(RuneVectors, SidecarIsSavedOnlyWhenDirty) {
    auto s = store();
    add_symbols(s, 2, true);
    rune::reload_index_from_store(s);
    const auto file = *vector_index::rune_vectors().path();
    std::filesystem::remove(file);
    rune::flush_sidecar_if_dirty("app quit");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(logged_prefix("rune: save sidecar"));
    rune::mark_sidecar_dirty();
    rune::flush_sidecar_if_dirty("app quit");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(logged("rune: save sidecar rune.tvim 0.0 MB (app quit)"));
    EXPECT_FALSE(rune::sidecar_dirty());
    EXPECT_TRUE(rune::last_flush());
}

TEST_F(RuneVectors, WorkerGivesPendingSymbolsTheEnginesVectors) {
    auto s = store();
    add_symbols(s, 10, false);
    EXPECT_EQ(rune::run_embed_worker(s), 10u);
    EXPECT_EQ(*s.pending_count(), 0u);
    const auto rows = *s.load_embedded_rows();
    ASSERT_EQ(rows.size(), 10u);
    const auto& [id, sym, v] = rows[0];
    EXPECT_EQ(v, *embed::embed_text("app: " + sym.name + " " + sym.natural_name + " "));
    EXPECT_EQ(service->requests("embed").front()["priority"], "bulk");
}

TEST_F(RuneVectors, WorkerWithABigBacklogStopsWhileTheMacIsInUse) {
    quiet(5.0);  // input 5 s ago
    auto s = store();
    add_symbols(s, 300, false);
    EXPECT_EQ(rune::run_embed_worker(s), 0u);
    EXPECT_EQ(*s.pending_count(), 300u);
    quiet();
    EXPECT_EQ(rune::run_embed_worker(s), 300u);
}

TEST_F(RuneVectors, WorkerFallsBackToSingleTextsAndStopsWithoutProgress) {
    auto s = store();
    add_symbols(s, 3, false);
    // One text's vector cannot be cut: the batch fails, the others go one by one.
    const auto bad = embed::tokenize(rune::PendingRow{0, "app", "fba", "fba", ""}.embed_text())->ids;
    service->set_vector(bad, std::vector<float>(768, 0.0f));
    EXPECT_EQ(rune::run_embed_worker(s), 2u);
    EXPECT_TRUE(logged("rune: embed_batch failed (embed: zero vector), falling back to serial"));
    EXPECT_TRUE(logged("rune: embed worker made no progress on 1 rows, stopping"));
    EXPECT_EQ(*s.conn()->query_int("SELECT embed_attempts FROM symbols WHERE name = 'fba'"), 2);
}

TEST_F(RuneVectors, WorkerWaitsForTheEngine) {
    embed::detail::reset();
    auto s = store();
    add_symbols(s, 2, false);
    EXPECT_EQ(rune::run_embed_worker(s), 0u);
}

void write_legacy(const std::filesystem::path& path, uint32_t version, const nlohmann::json& symbols,
                  std::optional<nlohmann::json> projects) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](uint64_t v) { out.write(reinterpret_cast<const char*>(&v), 8); };
    out.write("RUNE", 4);
    u32(version);
    u64(0);
    u64(0);
    const std::string list = symbols.dump();
    u64(list.size());
    out << list;
    u64(2);
    const float old[2] = {1, 2};
    out.write(reinterpret_cast<const char*>(old), 8);
    if (projects) {
        const std::string map = projects->dump();
        u64(map.size());
        out << map;
    }
}

TEST_F(RuneVectors, LegacyIndexIsImportedOnceIntoAnEmptyStore) {
    const nlohmann::json symbols = nlohmann::json::array(
        {{{"name", "f"}, {"natural_name", "f"}, {"file", "a.rs"}, {"line", 3}, {"project", "app"}, {"doc", "d"}},
         nlohmann::json::array({"g", "g", "b.rs", 4, "app", "", "body"})});
    write_legacy(rune::legacy_bin_path(), 2, symbols, nlohmann::json{{"app", "/src/app"}});
    auto s = store();
    rune::migrate_legacy_bin(s, rune::GateHeld::No);
    EXPECT_TRUE(*s.is_empty());
    EXPECT_TRUE(logged("rune: could not read legacy index " + rune::legacy_bin_path().string() +
                       ": unsupported rune index version"));

    write_legacy(rune::legacy_bin_path(), 1, symbols, std::nullopt);
    rune::migrate_legacy_bin(s, rune::GateHeld::No);
    EXPECT_EQ(s.counts()->first, 2u);
    EXPECT_EQ(*s.pending_count(), 2u);
    EXPECT_TRUE(s.project_paths()->empty());
    EXPECT_TRUE(std::filesystem::exists(rune::legacy_bin_path()));

    // A store that has rows is never imported into again, whatever the file holds.
    { std::ofstream(rune::legacy_bin_path()) << "garbage"; }
    lines.clear();
    rune::migrate_legacy_bin(s, rune::GateHeld::No);
    EXPECT_FALSE(logged_prefix("rune: could not read legacy index"));
}

TEST_F(RuneVectors, LegacyProjectMapBecomesProjectPaths) {
    write_legacy(rune::legacy_bin_path(), 1,
                 nlohmann::json::array({nlohmann::json::array({"f", "f", "a.rs", 1, "app", ""})}),
                 nlohmann::json{{"app", "/src/app"}});
    auto held = embed::acquire_gate();  // an indexing pass holds the gate already
    auto s = store();
    rune::migrate_legacy_bin(s, rune::GateHeld::Yes);
    EXPECT_EQ(s.project_paths()->at("app"), "/src/app");
}

TEST_F(RuneVectors, ModelChangeClearsEveryVectorAndReembedsThem) {
    auto s = store();
    add_symbols(s, 40, true);
    rune::reload_index_from_store(s);
    auto cleared = rune::clear_for_model_change();
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(*cleared, 40u);
    EXPECT_FALSE(published());
    EXPECT_FALSE(std::filesystem::exists(*vector_index::rune_vectors().path()));
    auto again = rune::reembed_pending_paced();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, 40u);
    EXPECT_EQ(published()->total_symbols, 40u);
}

TEST_F(RuneVectors, ReembeddingStopsWithTheEnginesError) {
    auto s = store();
    add_symbols(s, 3, false);
    service->set_embed_reply(R"({"ok":false,"error":"busy","detail":"say \"later\""})");
    auto r = rune::reembed_pending_paced();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              R"(rune: re-embed stopped after 0: Some("embed: model service: busy: say \"later\""))");
}

}  // namespace
}  // namespace brek
