// config.json is read by two sides: the application decodes the whole record,
// the core reads the machines by key. Both read the same file here and must
// agree on every machine field the core looks at.

#include "Config.h"
#include "ConfigSamples.h"

#include "base/paths.h"
#include "central_stream/schema.h"
#include "machine/machine.h"
#include "session_log/db.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace brek;
using nlohmann::json;

namespace {

struct Row {
    std::string id, label, kind;
    std::optional<std::string> host, user, identity;
    std::optional<int64_t> port;
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.id << "|" << r.label << "|" << r.kind << "|" << r.host.value_or("-") << "|" << r.user.value_or("-") << "|"
        << (r.port ? std::to_string(*r.port) : "-") << "|" << r.identity.value_or("-");
}

// The core's reading of a file, each in a home of its own.
std::vector<Row> coreRows(const std::string& fileText, std::vector<std::string>* ids = nullptr) {
    brek::testing::TempHome home;
    auto dir = paths::app_support_dir();
    EXPECT_TRUE(dir);
    std::ofstream(*dir / "config.json") << fileText;
    auto conn = session_log::memory_db();
    EXPECT_TRUE(conn);
    EXPECT_TRUE(central_stream::create_tables(*conn));
    auto seeded = machine::seed_machines_from_config(*conn);
    EXPECT_TRUE(seeded) << seeded.error().message;
    std::vector<Row> rows;
    auto stmt = conn->prepare("SELECT id, label, kind, host, ssh_user, port, identity_file FROM cs_machines ORDER BY id");
    while (*stmt->step())
        rows.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->text_opt(3), stmt->text_opt(4),
                        stmt->text_opt(6), stmt->int64_opt(5)});
    if (ids) *ids = machine::configured_ids();
    return rows;
}

std::vector<Row> appRows(const Config& config) {
    std::vector<Row> rows;
    for (const auto& m : config.machines)
        rows.push_back({m.id, m.label, ConfigCodec::machineTypeName(m.type), m.host, m.user, m.identityFile, m.port});
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    return rows;
}

}  // namespace

TEST(ConfigContract, CoreAndAppReadTheSameMachines) {
    Config config = Config::builtInDefault();
    config.machines.push_back(fullSshMachine());
    config.machines.push_back(sshMachine("box", "Box"));

    // What the application writes...
    const std::string written = ConfigCodec::serialize(ConfigCodec::encode(config));
    std::vector<std::string> coreIds;
    EXPECT_EQ(coreRows(written, &coreIds), appRows(config));
    std::vector<std::string> ids;
    for (const auto& m : config.machines) ids.push_back(m.id);
    EXPECT_EQ(coreIds, ids);

    // ...and what a person writes by hand: the older "tailscaleSsh" type and a
    // port written with a fraction part.
    json hand = ConfigCodec::encode(Config::builtInDefault());
    hand["machines"].push_back({{"id", "tower"}, {"label", "Tower"}, {"type", "tailscaleSsh"}, {"color", "#ffffff"},
                                {"host", "tower.ts.net"}, {"port", 22.0}});
    const std::string text = hand.dump(4);
    auto decoded = ConfigCodec::decode(json::parse(text));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(coreRows(text), appRows(*decoded));
}
