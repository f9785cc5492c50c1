// The paper view kit and the empty-state views under the test's own X server:
// their measured layout, and each drawn and compared with a saved picture
// (tests/reference/*.png) within a small tolerance. BREK_UPDATE_REFERENCES=1
// writes the pictures anew.

#include "BrekStyle.h"
#include "EmptyState.h"
#include "PaperUI.h"
#include "Theme.h"
#include "UserDefaults.h"

#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

class PaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::remove("brekZoom");
        UserDefaults::remove("brekTextSize");
        UserDefaults::remove("brekIncreaseContrast");
        DashboardLook::scoped.reset();
        DashboardLook::followsBrek = [] { return ThemeManager::shared().current().isDark; };
        ThemeManager::shared().setTheme("white");
    }
    void TearDown() override { SetUp(); }

    // Shows the widget on a page of the palette's colour and grabs it.
    static QImage shoot(QWidget* content, const QColor& page, const std::function<void()>& whileShown = {}) {
        auto host = std::make_unique<QWidget>();
        host->setAttribute(Qt::WA_DontShowOnScreen, false);
        QPalette pal = host->palette();
        pal.setColor(QPalette::Window, page);
        host->setPalette(pal);
        host->setAutoFillBackground(true);
        auto* box = new QVBoxLayout(host.get());
        box->setContentsMargins(16, 16, 16, 16);
        box->addWidget(content);
        host->setFixedSize(host->sizeHint());
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        QTest::qWait(20);
        if (whileShown) whileShown();
        return host->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    static void expectLooksLike(const QImage& actual, const QString& name) {
        const QString dir = QStringLiteral(BREK_APP_TEST_DIR) + "/reference";
        const QString file = dir + "/" + name + ".png";
        if (std::getenv("BREK_UPDATE_REFERENCES")) {
            QDir().mkpath(dir);
            ASSERT_TRUE(actual.save(file));
            return;
        }
        QImage expected(file);
        ASSERT_FALSE(expected.isNull()) << "no reference picture " << file.toStdString()
                                        << "; run with BREK_UPDATE_REFERENCES=1 to make it";
        expected = expected.convertToFormat(QImage::Format_RGB32);
        const QString out = QStringLiteral(BREK_APP_TEST_OUTPUT) + "/" + name + ".png";
        if (expected.size() != actual.size()) {
            QDir().mkpath(QStringLiteral(BREK_APP_TEST_OUTPUT));
            actual.save(out);
            FAIL() << name.toStdString() << ": size " << actual.width() << "x" << actual.height() << ", expected "
                   << expected.width() << "x" << expected.height() << " (drawn picture: " << out.toStdString() << ")";
        }
        // Font hinting may move an edge by a shade; a wrong colour or a
        // misplaced part changes far more than this.
        long off = 0;
        for (int y = 0; y < actual.height(); ++y)
            for (int x = 0; x < actual.width(); ++x) {
                const QRgb a = actual.pixel(x, y), e = expected.pixel(x, y);
                const int d = std::max({std::abs(qRed(a) - qRed(e)), std::abs(qGreen(a) - qGreen(e)),
                                        std::abs(qBlue(a) - qBlue(e))});
                off += d > 24;
            }
        const long allowed = long(actual.width()) * actual.height() / 200;
        if (off > allowed) {
            QDir().mkpath(QStringLiteral(BREK_APP_TEST_OUTPUT));
            actual.save(out);
        }
        EXPECT_LE(off, allowed) << name.toStdString() << ": " << off << " pixels differ (drawn picture: "
                                << out.toStdString() << ")";
    }

    static QColor page() { return DashboardLook::current().page; }

    static BrekEmptyStateView::Content sample() {
        return {"document",
                "No notes yet",
                "Notes collect what you and your agents write down: decisions, findings and the next steps.",
                {{"pencil", "Write a note from any page with the leader key."},
                 {"sparkles", "Agents add their own notes as they work."}},
                "New note",
                "or press N",
                "See how it looks",
                "Open a few sample notes to try searching, tags and links before you write your own.",
                "Open sample"};
    }
};

// A page in the theme's content colour, as the pages that hold these views are.
class ThemedPage : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ThemeManager::shared().current().contentBg); }
};

QWidget* kitSheet() {
    auto* sheet = new QWidget;
    auto* col = new QVBoxLayout(sheet);
    col->setSpacing(12);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(PaperUI::sectionHeader("Voice", "audio-input-microphone", PaperAccent::violet));
    col->addWidget(PaperUI::settingCard("Speak replies", "audio-volume-high", PaperAccent::blue,
                                        "Agents read their answers aloud in the voice you pick.",
                                        PaperUI::pill("Change", std::nullopt, false, {})));
    auto* chips = new QWidget;
    auto* row = new QHBoxLayout(chips);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (auto accent : PaperAccents::all()) row->addWidget(PaperUI::chip("chip", accent));
    row->addWidget(PaperUI::pill("Continue", std::nullopt, true, {}));
    row->addStretch();
    col->addWidget(chips);
    col->addWidget(PaperUI::note("A quiet note under a setting.", PaperColors::textMuted()));
    return sheet;
}

}  // namespace

TEST_F(PaperTest, SettingCardFitsItsTextAndControl) {
    auto* control = PaperUI::pill("Set up", std::nullopt, true, {});
    std::unique_ptr<QWidget> plain(PaperUI::settingCard("Phone", "phone", PaperAccent::green,
                                                        "Pair your phone to talk to your agents.", control));
    EXPECT_EQ(plain->width(), 713);  // 620 x 1.15
    auto* detail = plain->findChildren<QLabel*>().at(1);
    EXPECT_GE(plain->height(), detail->geometry().bottom() + 1 + 20);
    EXPECT_EQ(control->geometry().right() + 1, plain->width() - 20);

    auto* below = PaperUI::note("Below the text.", PaperColors::textMuted());
    std::unique_ptr<QWidget> withBelow(PaperUI::settingCard("Phone", "phone", PaperAccent::green, "Detail.",
                                                            PaperUI::pill("Set up", std::nullopt, true, {}), below));
    EXPECT_EQ(withBelow->height(), below->geometry().bottom() + 1 + 20);
    EXPECT_EQ(below->y(), withBelow->findChildren<QLabel*>().at(1)->geometry().bottom() + 1 + 14);

    UserDefaults::setValue("brekZoom", 1.5);
    std::unique_ptr<QWidget> zoomed(PaperUI::settingCard("Phone", "phone", PaperAccent::green, "Detail.", nullptr));
    EXPECT_EQ(zoomed->width(), 1070);
}

TEST_F(PaperTest, AccentsContrastAndPills) {
    const QColor lightBlue = PaperAccents::strong(PaperAccent::blue);
    const QColor green = PaperAccents::strong(PaperAccent::green);
    ThemeManager::shared().setTheme("white-night");
    EXPECT_NE(PaperAccents::strong(PaperAccent::blue), lightBlue);
    EXPECT_EQ(PaperAccents::strong(PaperAccent::green), green);

    EXPECT_NEAR(PaperAccents::fill(green).alphaF(), 0.12, 0.003);
    EXPECT_EQ(PaperColors::borderSubtle(), DashboardLook::dark().rule);
    UserDefaults::setValue("brekIncreaseContrast", true);
    EXPECT_NEAR(PaperAccents::fill(green).alphaF(), 0.22, 0.003);
    EXPECT_NEAR(PaperColors::borderSubtle().alphaF(), 0.45, 0.003);
    EXPECT_EQ(PaperColors::borderSubtle().rgb(), DashboardLook::dark().label.rgb());

    std::unique_ptr<DashboardButton> plain(PaperUI::pill("Go", std::nullopt, false, {}));
    std::unique_ptr<DashboardButton> withSymbol(PaperUI::pill("Go", QString("go-next"), true, {}));
    EXPECT_EQ(plain->text(), "Go");
    EXPECT_EQ(withSymbol->text(), "  Go");
    EXPECT_EQ(plain->height(), 39);  // scaled(34)
    EXPECT_EQ(plain->width(), plain->naturalWidth());

    int pressed = 0;
    std::unique_ptr<DashboardButton> filled(PaperUI::pill("Continue", std::nullopt, true, [&] { ++pressed; }));
    EXPECT_FALSE(filled->fillColor());
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(filled.get(), &enter);
    ASSERT_TRUE(filled->fillColor());
    EXPECT_LT(filled->fillColor()->lightness(), DashboardLook::dark().blue.lightness());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(filled.get(), &leave);
    EXPECT_EQ(filled->fillColor(), DashboardLook::dark().blue);
    filled->click();
    EXPECT_EQ(pressed, 1);

    std::unique_ptr<QLineEdit> code(PaperUI::textField("token", true));
    std::unique_ptr<QLineEdit> prose(PaperUI::textField("name", false));
    EXPECT_EQ(code->font().pointSizeF(), 15);   // scaled(13)
    EXPECT_EQ(prose->font().pointSizeF(), 18);  // scaled(16)
    EXPECT_EQ(code->font().fixedPitch() || QFontInfo(code->font()).fixedPitch(), true);
}

TEST_F(PaperTest, TableHeaderSeparatesColumnsOnly) {
    auto* table = new QTableView;  // owned by the picture's page
    auto* model = new QStandardItemModel(0, 2, table);
    model->setHorizontalHeaderLabels({"Name", "Path"});
    auto* header = new PaperTableHeaderView(table);
    table->setHorizontalHeader(header);
    table->setModel(model);
    table->setFixedSize(300, 120);
    header->resizeSection(0, 120);
    QPoint origin;
    int mid = 0;
    const QImage light = shoot(table, page(), [&] {
        origin = header->viewport()->mapTo(table->window(), QPoint(0, 0));
        mid = origin.y() + header->height() / 2;
    });
    EXPECT_EQ(light.pixelColor(origin.x() + 120, mid), QColor(0xda, 0xda, 0xdd));
    EXPECT_EQ(light.pixelColor(origin.x() + 120, origin.y() + 2), QColor(0xf2, 0xf2, 0xf3));
    EXPECT_EQ(light.pixelColor(origin.x() + 3, mid), QColor(0xf2, 0xf2, 0xf3));  // no rule before the first
    expectLooksLike(light, "paper-table-header");
}

TEST_F(PaperTest, EachKitPartLooksAsSaved) {
    expectLooksLike(shoot(PaperUI::settingCard("Speak replies", "audio-volume-high", PaperAccent::blue,
                                               "Agents read their answers aloud in the voice you pick.",
                                               PaperUI::pill("Change", std::nullopt, false, {}),
                                               PaperUI::note("Below: the voice in use.", PaperColors::textMuted())),
                          page()),
                    "paper-setting-card");
    expectLooksLike(shoot(PaperUI::pill("Continue", std::nullopt, true, {}), page()), "paper-pill-filled");
    expectLooksLike(shoot(PaperUI::pill("Later", std::nullopt, false, {}), page()), "paper-pill");
    expectLooksLike(shoot(PaperUI::chip("ready", PaperAccent::green), page()), "paper-chip");
    expectLooksLike(shoot(PaperUI::iconTile("folder", PaperAccents::strong(PaperAccent::amber), std::nullopt, 40), page()),
                    "paper-icon-tile");
    expectLooksLike(shoot(PaperUI::sectionHeader("Projects", "folder", PaperAccent::teal), page()), "paper-section-header");
    expectLooksLike(shoot(PaperUI::note("A wrapping note in the muted colour of the page.", PaperColors::textMuted()), page()),
                    "paper-note");
    auto* field = PaperUI::textField("sk-...", true);
    field->setFixedWidth(240);
    expectLooksLike(shoot(field, page()), "paper-text-field");
    expectLooksLike(shoot(PaperUI::iconButton("edit-copy", DashboardLook::current().ink, QString("Copy")), page()),
                    "paper-icon-button");
}

TEST_F(PaperTest, KitInBothThemes) {
    expectLooksLike(shoot(kitSheet(), page()), "paper-kit-light");
    ThemeManager::shared().setTheme("white-night");
    expectLooksLike(shoot(kitSheet(), page()), "paper-kit-dark");
}

TEST_F(PaperTest, EmptyStateColumnLayout) {
    BrekEmptyStateView view(sample());
    struct Case {
        int width, column, x;
    };
    for (const auto& c : std::vector<Case>{{300, 252, 24}, {1000, 520, 240}, {200, 240, -20}}) {
        view.layoutColumn(c.width);
        EXPECT_EQ(view.titleLabel()->geometry(), QRect(c.x, 64, c.column, 28)) << c.width;
    }
    view.resize(600, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const int top = view.titleLabel()->y() - 64;
    const int column = view.layoutColumn(600);
    EXPECT_EQ(top, std::max((900 - column) * 5 / 12, 32));
    view.resize(600, column + 10);
    QTest::qWait(10);
    EXPECT_EQ(view.titleLabel()->y() - 64, 32);

    BrekEmptyStateView::Content bare = sample();
    bare.points.clear();
    BrekEmptyStateView noPoints(bare);
    noPoints.layoutColumn(500);
    EXPECT_EQ(noPoints.primaryButton()->y(), noPoints.bodyLabel()->geometry().bottom() + 1 + 28);

    EmptyStateButton prominent(true), compact(false);
    compact.compact = true;
    EXPECT_EQ(prominent.preferredWidth(), 32);
    EXPECT_EQ(compact.preferredWidth(), 22);

    SampleBanner banner("Sample notes are shown");
    banner.resize(120, 36);
    banner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));
    EXPECT_EQ(banner.label()->width(), 0);
    int removed = 0;
    banner.onRemove = [&] { ++removed; };
    banner.removeButton()->click();
    EXPECT_EQ(removed, 1);
}

TEST_F(PaperTest, EmptyStateFollowsTheThemeWithoutRebuilding) {
    auto* view = new BrekEmptyStateView(sample());
    view->setFixedSize(560, 640);
    int primary = 0;
    view->onPrimary = [&] { ++primary; };
    ThemedPage host;
    auto* box = new QVBoxLayout(&host);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(view);
    auto* banner = new SampleBanner("Sample notes: try searching and tags");
    banner->setFixedSize(560, 36);
    box->addWidget(banner);
    box->setSpacing(0);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QTest::qWait(20);
    expectLooksLike(host.grab().toImage().convertToFormat(QImage::Format_RGB32), "empty-state-light");
    EXPECT_EQ(host.grab().toImage().pixelColor(4, 4), Theme::white().contentBg);
    ThemeManager::shared().setTheme("white-night");
    QTest::qWait(20);
    const QImage dark = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(dark.pixelColor(4, 4), Theme::whiteNight().contentBg);
    expectLooksLike(dark, "empty-state-dark");
    view->primaryButton()->click();
    EXPECT_EQ(primary, 1);
}
