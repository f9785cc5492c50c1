// Message marks: the file's entries that count, the rows they mark, and the
// bars and pills painted into the pane's own frame.

#include "MessageMarks.h"
#include "PaneFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using MessageMarks::Kind;

TEST(MessageMarks, OnlyWellFormedEntriesCount) {
    const auto marks = MessageMarks::parse(R"({"marks": [
        {"kind": "user", "label": "you", "match": ["fix the parser"]},
        {"kind": "robot", "label": "x", "match": ["a"]},
        {"kind": "agent", "label": "x", "match": []},
        {"kind": "tool", "label": 3, "match": ["a"]},
        {"kind": "tool", "label": "t", "match": ["a", 1]},
        {"kind": "agent", "label": "reply", "match": ["Done."]}]})");
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0], (MessageMarks::Mark{Kind::user, "you", {"fix the parser"}}));
    EXPECT_EQ(marks[1].kind, Kind::agent);
    for (const char* bad : {"not json", "[]", R"({"other": []})", R"({"marks": {}})",
                            R"({"marks": [{"kind": "user", "label": "a", "match": ["b"]}, 5]})"})
        EXPECT_TRUE(MessageMarks::parse(bad).empty()) << bad;

    const QStringList screen{"> fix the parser please", "  fix the parser (quoted, no prompt)", "", "● Done. All green",
                             "● Done. again"};
    EXPECT_EQ(MessageMarks::rows(screen, marks),
              (std::vector<MessageMarks::RowMark>{{0, Kind::user, "you"}, {3, Kind::agent, "reply"}, {4, Kind::agent, "reply"}}));
}

TEST_F(PaneTest, MarkedRowsGetABarAndAPillInTheFrame) {
    const QString file = MessageMarks::marksFile(7);
    QDir().mkpath(QFileInfo(file).path());
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"marks": [{"kind": "user", "label": "you", "match": ["hello marks"]}]})");
    }
    // The command line spells the text differently, so only the output matches.
    type(R"(printf '> hello \155arks\n')");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowStartingWith("> hello marks").has_value(); }, 10000)) << screen();
    const int row = *rowStartingWith("> hello marks");
    frame();
    pane->setMarksSessionId(7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->markedRows().size() == 1; }, 5000));
    EXPECT_EQ(pane->markedRows()[0].row, row);

    const QImage image = frame();
    const Theme& theme = ThemeManager::shared().current();
    const uint32_t accent = theme.accent.rgb() & 0xffffff;
    const QSizeF c = pane->cellPixelSize();
    const QRect band(0, int(row * c.height()) + 2, int(pane->gridOrigin().x()), int(c.height()) - 4);
    EXPECT_GT(countNear(image, band, accent, 30), 0) << "no bar beside the marked row";
    const QRect otherBand(0, int((row + 2) * c.height()) + 2, int(pane->gridOrigin().x()), int(c.height()) - 4);
    EXPECT_EQ(countNear(image, otherBand, accent, 30), 0);
    const QRect rightEnd(image.width() - 80, int(row * c.height()), 80, int(c.height()));
    EXPECT_GT(countNear(image, rightEnd, accent, 40), 0) << "no pill at the row's end";

    QFile::remove(file);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->markedRows().empty(); }, 5000));
}

}  // namespace
