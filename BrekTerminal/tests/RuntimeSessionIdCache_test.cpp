// Agent session ids read from the processes in tmux panes: which process is
// the agent, what its environment says, and how often anything is run.

#include "RuntimeSessionIdCache.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <thread>

namespace {

struct FakeMachine {
    QString table;
    std::map<QString, QString> environments;  // pid -> ps eww output
    int tableReads = 0;
    int envReads = 0;
    RuntimeSessionIdCache::Run run() {
        return [this](const QString&, const QStringList& args, double) -> QString {
            if (args.value(0) == "-axo") {
                ++tableReads;
                return table;
            }
            ++envReads;
            return environments[args.value(2)];
        };
    }
};

const QString kTable = R"(  100     1 tmux
  200   100 -zsh
  210   200 /opt/bin/claude
  220   210 codex
  300   100 bash
  310   300 /Apps/Claude-Beta
  400   100 bash
  410   400 claude
  500   100 bash
  510   500 claude
)";

TEST(RuntimeSessionIdCache, FindsTheAgentAndReadsItsIdOnce) {
    FakeMachine m{kTable,
                  {{"220", "codex BREK_SESSION_ID=17 HOME=/x"},
                   {"210", "claude BREK_SESSION_ID=99"},
                   {"310", "claude-beta TERM=x BREK_SESSION_ID=23"},
                   {"410", "claude BREK_SESSION_ID=0"},
                   {"510", "claude BREK_SESSION_ID=abc"}}};
    RuntimeSessionIdCache cache(m.run());
    const auto t0 = RuntimeSessionIdCache::Clock::now();
    const std::vector<RuntimeSessionIdCache::Pane> panes{{"both", 200}, {"beta", 300}, {"zero", 400},
                                                         {"word", 500}, {"none", 0},   {"gone", 999}};
    const auto ids = cache.ids(panes, t0);
    EXPECT_EQ(ids, (std::map<QString, int64_t>{{"both", 17}, {"beta", 23}}));
    EXPECT_EQ(m.tableReads, 1);
    EXPECT_EQ(m.envReads, 4);
    // Within 10 s nothing runs again, not even for the panes without an id.
    EXPECT_EQ(cache.ids(panes, t0 + std::chrono::seconds(9)), ids);
    EXPECT_EQ(m.tableReads, 1);
    EXPECT_EQ(m.envReads, 4);
    // A new table where 220 runs something else: the claude above it is now
    // the agent, read once; the others are remembered.
    m.table.replace("220   210 codex", "220   210 node");
    EXPECT_EQ(cache.ids(panes, t0 + std::chrono::seconds(11)).at("both"), 99);
    EXPECT_EQ(m.tableReads, 2);
    EXPECT_EQ(m.envReads, 5);
}

TEST(RuntimeSessionIdCache, AFailedTableReadKeepsThePreviousTable) {
    FakeMachine m{kTable, {{"220", "BREK_SESSION_ID=5"}}};
    RuntimeSessionIdCache cache(m.run());
    const auto t0 = RuntimeSessionIdCache::Clock::now();
    EXPECT_EQ(cache.ids({{"a", 200}}, t0).at("a"), 5);
    m.table.clear();
    EXPECT_EQ(cache.ids({{"a", 200}}, t0 + std::chrono::seconds(20)).at("a"), 5);
}

TEST(RuntimeSessionIdCache, RemoteInstancesAndCommandLines) {
    EXPECT_EQ(RuntimeSessionIdCache::shellCommand("/bin/ps", {"a b", "it's"}), "'/bin/ps' 'a b' 'it'\\''s'");
    QStringList firstLines, secondLines;
    auto& a = RuntimeSessionIdCache::remote("box", [&](const QString& line, double) {
        firstLines << line;
        return QString();
    });
    auto& b = RuntimeSessionIdCache::remote("box", [&](const QString& line, double) {
        secondLines << line;
        return QString();
    });
    EXPECT_EQ(&a, &b);
    a.ids({{"x", 1}});
    EXPECT_EQ(firstLines, QStringList{"'/bin/ps' '-axo' 'pid=,ppid=,comm='"});
    EXPECT_TRUE(secondLines.isEmpty());
}

TEST(RuntimeSessionIdCache, ReadsARealAgentsEnvironmentOnThisMachine) {
    // A shell whose child runs under the agent's name with the id in its environment.
    QProcess shell;
    shell.setProgram("/bin/sh");
    shell.setArguments({"-c", "cp /bin/sleep \"$TMPDIR/claude\" && \"$TMPDIR/claude\" 30"});
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("BREK_SESSION_ID", "4242");
    shell.setProcessEnvironment(env);
    shell.start();
    ASSERT_TRUE(shell.waitForStarted());
    std::map<QString, int64_t> ids;
    for (int i = 1; i <= 50 && ids.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Each try as if 11 s later, so the table is read again.
        ids = RuntimeSessionIdCache::shared().ids({{"pane", shell.processId()}},
                                                  RuntimeSessionIdCache::Clock::now() + std::chrono::seconds(11 * i));
    }
    shell.kill();
    shell.waitForFinished();
    EXPECT_EQ(ids, (std::map<QString, int64_t>{{"pane", 4242}}));
}

}  // namespace
