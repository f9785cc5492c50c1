// When a pane tells the core its output settled: one capture per burst, a
// turn-end confirmation only when nothing was printed since, the idle look
// only for a pane nobody watches; with the core's calls stood in for, and
// the waits shortened.

#include "TerminalView.h"

#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace {

struct Calls {
    std::mutex lock;
    std::vector<std::pair<QString, QString>> captures, confirms;
    std::vector<QString> idle;
    size_t captures_n() {
        std::lock_guard l(lock);
        return captures.size();
    }
    size_t confirms_n() {
        std::lock_guard l(lock);
        return confirms.size();
    }
    size_t idle_n() {
        std::lock_guard l(lock);
        return idle.size();
    }
};

class PaneCapture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = TerminalView::captureServices();
        s.centralStreamEnabled = [this] { return streamOn.load(); };
        s.captureSession = [this](const QString& n, const QString& m) {
            std::lock_guard l(calls.lock);
            calls.captures.emplace_back(n, m);
            return true;
        };
        s.confirmTurnEnd = [this](const QString& n, const QString& m) {
            std::lock_guard l(calls.lock);
            calls.confirms.emplace_back(n, m);
        };
        s.watchOnIdle = [this](const QString&, const QString& screen, double) -> std::optional<QString> {
            std::lock_guard l(calls.lock);
            calls.idle.push_back(screen);
            return std::nullopt;
        };
        s.captureAfterMs = 300;
        s.confirmAfterMs = 600;
        s.idleAfterMs = 200;
    }
    void TearDown() override {
        views.clear();
        TerminalView::captureServices() = TerminalView::defaultCaptureServices();
    }

    TerminalView* pane(const QString& script, std::optional<QString> name) {
        views.emplace_back(TerminalView::create(LaunchCommand{"/bin/sh", {"-c", script}}));
        TerminalView* view = views.back().get();
        EXPECT_NE(view, nullptr);
        view->setTmuxSessionName(name);
        return view;
    }

    Calls calls;
    std::atomic<bool> streamOn{false};
    std::vector<std::unique_ptr<TerminalView>> views;
};

TEST_F(PaneCapture, QuietOutputIsCapturedOnceAndItsTurnEndConfirmed) {
    pane("printf 'done\\n'; sleep 30", QString("work"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.confirms_n() == 1; }, 5000));
    QTest::qWait(700);
    EXPECT_EQ(calls.captures, (std::vector<std::pair<QString, QString>>{{"work", "local"}}));
    EXPECT_EQ(calls.confirms, (std::vector<std::pair<QString, QString>>{{"work", "local"}}));
}

TEST_F(PaneCapture, OutputAfterTheCaptureCancelsItsConfirmation) {
    // Captured at ~0.3 s; more output at ~0.7 s, inside the 0.6 s hold.
    pane("printf 'one\\n'; sleep 0.7; printf 'two\\n'; sleep 30", QString("work"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.captures_n() == 2; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.confirms_n() == 1; }, 5000));
    QTest::qWait(800);
    EXPECT_EQ(calls.confirms_n(), 1u);  // only the last burst's
}

TEST_F(PaneCapture, NoNameOrTheCentralStreamMeansNoCapture) {
    auto* unnamed = pane("printf 'x\\n'; sleep 30", std::nullopt);
    unnamed->setVisiblePane(false);
    auto* empty = pane("printf 'x\\n'; sleep 30", QString(""));
    empty->setVisiblePane(false);
    QTest::qWait(1200);
    EXPECT_EQ(calls.captures_n(), 0u);
    EXPECT_EQ(calls.idle_n(), 0u);

    streamOn = true;
    pane("printf 'x\\n'; sleep 30", QString("streamed"));
    QTest::qWait(1200);
    EXPECT_EQ(calls.captures_n(), 0u);
}

TEST_F(PaneCapture, RemotePanesAreCapturedUnderTheirMachine) {
    auto* withId = pane("sleep 0.3; printf 'x\\n'; sleep 30", QString("far"));
    withId->isRemoteSession = true;
    withId->remoteMachineId = QString("box");
    auto* withoutId = pane("sleep 0.3; printf 'x\\n'; sleep 30", QString("near"));
    withoutId->isRemoteSession = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.captures_n() == 2; }, 5000));
    std::lock_guard l(calls.lock);
    std::sort(calls.captures.begin(), calls.captures.end());
    EXPECT_EQ(calls.captures, (std::vector<std::pair<QString, QString>>{{"far", "box"}, {"near", "local"}}));
}

TEST_F(PaneCapture, TheIdleLookSendsTheScreenOfAPaneNobodyWatches) {
    auto* hidden = pane("printf 'line one\\n\\nline three\\n'; sleep 30", QString("away"));
    hidden->setVisiblePane(false);
    hidden->resize(640, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls.idle_n() >= 1; }, 5000));
    std::lock_guard l(calls.lock);
    EXPECT_TRUE(calls.idle.front().startsWith("line one\n\nline three")) << calls.idle.front().toStdString();
}

}  // namespace
