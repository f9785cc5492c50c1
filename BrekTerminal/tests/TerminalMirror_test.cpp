// The pane's ties to the rest of the system: its mirror registration and
// pictures, the reattach request of a remote pane whose shell ended, and the
// agent kind read from the processes of its tmux session.

#include "AgentKindDetect.h"
#include "BrekTmux.h"
#include "MirrorFrames.h"
#include "TerminalView.h"
#include "brek_mirror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

std::optional<nlohmann::json> mirrored(const std::string& id) {
    char* text = brek_mirror_terminal_json(id.c_str());
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(text);
    brek_free_string(text);
    return j;
}

std::unique_ptr<TerminalView> pane(LaunchCommand command) {
    return std::unique_ptr<TerminalView>(TerminalView::create(std::move(command)));
}

TEST(MirrorFrames, PicturesAreAtMost720Wide) {
    const std::pair<QSize, QSize> cases[] = {
        {{1440, 900}, {720, 450}}, {{700, 400}, {700, 400}}, {{3000, 1}, {720, 1}}, {{721, 3}, {720, 3}}};
    for (const auto& [drawable, picture] : cases) EXPECT_EQ(MirrorFrames::pictureSize(drawable), picture) << drawable.width();
    QImage drawn(1440, 900, QImage::Format_RGBA8888);
    drawn.fill(Qt::darkBlue);
    const QByteArray jpeg = MirrorFrames::encode(drawn);
    ASSERT_GT(jpeg.size(), 4);
    EXPECT_TRUE(jpeg.startsWith("\xff\xd8"));
    EXPECT_EQ(QImage::fromData(jpeg).size(), QSize(720, 450));
    EXPECT_TRUE(MirrorFrames::encode(QImage()).isEmpty());
}

TEST(AgentKindDetect, ProcessTreeVerdicts) {
    const QString table = R"(    1     0 init
  100     1 tmux: server
  200   100 bash
  210   200 node
  220   210 /usr/local/bin/claude
  230   200 codex-x86_64
  300   100 zsh
  310   300 claude-code
  320   300 vim
)";
    EXPECT_EQ(AgentKindDetect::fromProcessTable(200, table), TerminalAgentKind::codex);  // codex wins wherever it is
    EXPECT_EQ(AgentKindDetect::fromProcessTable(300, table), TerminalAgentKind::claude);
    EXPECT_EQ(AgentKindDetect::fromProcessTable(320, table), std::nullopt);
    EXPECT_EQ(AgentKindDetect::fromProcessTable(999, table), std::nullopt);
    EXPECT_EQ(AgentKindDetect::parsePid(" 4242\n"), 4242);
    EXPECT_EQ(AgentKindDetect::parsePid("can't find session: x"), std::nullopt);
    // A loop in a table read while processes come and go ends the walk.
    EXPECT_EQ(AgentKindDetect::fromProcessTable(5, "5 6 sh\n6 5 sh\n"), std::nullopt);
}

TEST(PaneMirror, RegistersUnderTheRowIdPassesTheTmuxNameAndLeavesOnTeardown) {
    LaunchCommand command{"/bin/sh", {"-c", "sleep 30"}, std::nullopt, QString("proj"), std::nullopt, 42};
    auto view = pane(command);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->mirrorSessionId(), "db-42");
    auto reg = mirrored("db-42");
    ASSERT_TRUE(reg) << "the pane is not registered with the mirror";
    EXPECT_EQ(reg->value("machine", ""), "local");
    EXPECT_EQ(reg->value("project", ""), "proj");

    view->setTmuxSessionName(QString("work"));
    reg = mirrored("db-42");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->value("tmux_name", ""), "work");

    view->cleanup();
    EXPECT_FALSE(mirrored("db-42"));
    EXPECT_FALSE(view->mirrorSessionId());
    view->cleanup();  // twice is harmless
}

TEST(PaneMirror, WithoutARowIdARandomIdIsUsed) {
    auto view = pane(LaunchCommand{"/bin/sh", {"-c", "sleep 30"}});
    ASSERT_NE(view, nullptr);
    const auto id = view->mirrorSessionId();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_TRUE(mirrored(*id));
}

TEST(PaneMirror, AMirroredPaneDrawsAndSendsPicturesWithoutLosingItsRegistration) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = TerminalView::create(LaunchCommand{"/bin/sh", {"-c", "sleep 30"}}, {}, &window);
    ASSERT_NE(view, nullptr);
    layout->addWidget(view);
    window.resize(640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int drawn = 0;
    QObject::connect(view, &TerminalView::frameDrawn, [&] { ++drawn; });
    for (int i = 0; i < 20; ++i) {
        view->markDirty();
        QTest::qWait(1);
    }
    MirrorFrames::waitForEmits();
    EXPECT_GT(drawn, 0);
    EXPECT_TRUE(mirrored(*view->mirrorSessionId()));
}

TEST(PaneExit, ARemotePaneWhoseShellEndsAsksToBeReattached) {
    auto view = pane(LaunchCommand{"/bin/sh", {"-c", "exit 0"}});
    ASSERT_NE(view, nullptr);
    view->isRemoteSession = true;
    view->remoteMachineId = QString("box");
    view->setPaneId("p1");
    view->setTmuxSessionName(QString("far"));
    bool exited = false;
    view->onShellExit = [&] { exited = true; };
    QSignalSpy reattach(view.get(), &TerminalView::reattachRequested);
    ASSERT_TRUE(reattach.wait(8000));
    EXPECT_EQ(reattach.at(0).at(0).toString(), "p1");
    EXPECT_EQ(reattach.at(0).at(1).toString(), "far");
    EXPECT_FALSE(exited);
}

TEST(PaneAgentKind, TheTmuxSessionsProcessesSetTheKind) {
    QTemporaryDir dir;
    const QString agent = dir.filePath("codex");
    {
        // A script keeps its own name as the process's command while the shell runs it.
        QFile f(agent);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nwhile :; do sleep 1; done\n");
    }
    QFile(agent).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(QFileInfo(BrekTmux::socketPath()).path());
    QProcess tmux;
    tmux.start(BrekTmux::path(), {"-u", "-S", BrekTmux::socketPath(), "new-session", "-d", "-s", "agentkind", agent});
    ASSERT_TRUE(tmux.waitForFinished(10000));
    ASSERT_EQ(tmux.exitCode(), 0) << tmux.readAllStandardError().toStdString();
    // The server goes with the test, whatever the test's outcome.
    const std::unique_ptr<void, void (*)(void*)> stopServer(
        reinterpret_cast<void*>(1), [](void*) { QProcess::execute(BrekTmux::path(), {"-S", BrekTmux::socketPath(), "kill-server"}); });

    auto view = pane(LaunchCommand{"/bin/sh", {"-c", "sleep 30"}});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->agentKind(), TerminalAgentKind::shell);
    std::vector<TerminalAgentKind> reported;
    view->setOnAgentKindChanged([&](TerminalAgentKind k) { reported.push_back(k); });
    view->setTmuxSessionName(QString("agentkind"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->agentKind() == TerminalAgentKind::codex; }, 10000));
    EXPECT_EQ(reported, (std::vector<TerminalAgentKind>{TerminalAgentKind::shell, TerminalAgentKind::codex}));

    // The owner's Codex check: answered in the background, then from the
    // cache for a minute; a remote pane is no local Codex.
    std::optional<bool> answer;
    view->detectCodexAvailability([&](bool codex, std::optional<QString> thread) {
        answer = codex;
        EXPECT_FALSE(thread);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    EXPECT_TRUE(*answer);
    answer.reset();
    view->detectCodexAvailability([&](bool codex, std::optional<QString>) { answer = codex; });
    EXPECT_EQ(answer, true);  // at once, from the cache
    view->isRemoteSession = true;
    answer.reset();
    view->detectCodexAvailability([&](bool codex, std::optional<QString>) { answer = codex; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(view->agentKind(), TerminalAgentKind::shell);
}

}  // namespace
