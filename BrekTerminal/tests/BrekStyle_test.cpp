#include "BrekStyle.h"
#include "ConfigStore.h"
#include "Theme.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QFontInfo>
#include <QPalette>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each test leaves the text size, zoom and theme as the others expect them.
class LookTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::remove("brekZoom");
        UserDefaults::remove("brekTextSize");
        ThemeManager::shared().setTheme("white");
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(LookTest, HexColoursAndTheirFallback) {
    EXPECT_EQ(BrekColors::fromHex("  #1A2b3C \n"), QColor(0x1a, 0x2b, 0x3c));
    EXPECT_EQ(BrekColors::fromHex("00FF88"), QColor(0x00, 0xff, 0x88));
    for (const char* bad : {"#abc", "#1234567", "#12345g", "", "##123456", "+12345"})
        EXPECT_EQ(BrekColors::fromHex(bad), Theme::white().statusLive) << bad;
    ThemeManager::shared().setTheme("white-night");
    EXPECT_EQ(BrekColors::fromHex("nope"), Theme::whiteNight().statusLive);
}

TEST_F(LookTest, TagsAndJournalKinds) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{{"  Hello World_2 \n", "hello-world-2"},
                                           {"C++ tips!", "c-tips"},
                                           {"a  b", "a--b"},
                                           {"#topic", "topic"},
                                           {"Café", "caf"},
                                           {"-edge-", "-edge-"}})
        EXPECT_EQ(BrekTags::normalize(QString::fromUtf8(c.in)), c.out) << c.in;

    EXPECT_EQ(BrekJournalColors::kind("  Goal "), QColor(0x5a, 0x6b, 0x9e));
    EXPECT_EQ(BrekJournalColors::kind("goal\n"), QColor(0x9a, 0x9a, 0xa2));
}

TEST_F(LookTest, TextOnSurfaceDarkensOnlyInTheLightTheme) {
    const QColor grey = BrekColors::textOnSurface(QColor(Qt::white));
    EXPECT_NE(grey, QColor(Qt::white));
    const double lin = std::pow((grey.redF() + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(lin, 0.13, 0.01);
    ThemeManager::shared().setTheme("white-night");
    EXPECT_EQ(BrekColors::textOnSurface(QColor(Qt::white)), QColor(Qt::white));
}

TEST_F(LookTest, FixedFontsAreMonospacedAndNotScaled) {
    UserDefaults::setValue("brekZoom", 1.5);
    EXPECT_EQ(BrekTypography::pageTitle().pointSizeF(), 20);
    EXPECT_EQ(BrekTypography::pageTitle().weight(), QFont::Bold);
    EXPECT_EQ(BrekTypography::badge().pointSizeF(), 9);
    EXPECT_EQ(BrekTypography::smallMedium().weight(), QFont::Medium);
    EXPECT_TRUE(QFontInfo(BrekTypography::body()).fixedPitch());
}

TEST_F(LookTest, ScaledSizesFollowTextSizeAndZoom) {
    EXPECT_EQ(scaled(14), 16);
    const auto mark = BrekBrand::wordmark(14, QColor(Qt::white));
    EXPECT_EQ(mark.text, "Brek");
    EXPECT_EQ(mark.font.pointSizeF(), 16);
    EXPECT_NEAR(mark.kerning, -0.48, 1e-9);
    EXPECT_NEAR(mark.font.letterSpacing(), -0.48, 1.0 / 64);
    EXPECT_EQ(mark.font.weight(), QFont::Bold);

    struct Case {
        double zoom;
        double want;
    };
    for (const auto& c : std::vector<Case>{{2, 1.5}, {0.5, 0.8}, {0, 1}, {-3, 1}, {1.2, 1.2}}) {
        UserDefaults::setValue("brekZoom", c.zoom);
        EXPECT_DOUBLE_EQ(ConfigStore::zoom(), c.want) << c.zoom;
    }
    UserDefaults::setValue("brekZoom", 1.5);
    EXPECT_EQ(scaled(620), 1070);
    UserDefaults::setValue("brekTextSize", "larger");
    UserDefaults::remove("brekZoom");
    EXPECT_EQ(scaled(10), 15);
}

TEST_F(LookTest, SwitchingTheThemeReappliesTheLookOnce) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    BrekAppearance::start(*app);
    BrekAppearance::start(*app);  // a second start adds no second observer
    EXPECT_FALSE(DashboardLook::isDark());
    QSignalSpy looks(&ConfigStore::shared(), &ConfigStore::lookChanged);
    ThemeManager::shared().setTheme("white-night");
    EXPECT_EQ(looks.count(), 1);
    EXPECT_TRUE(DashboardLook::isDark());
    EXPECT_EQ(app->palette().color(QPalette::Window), Theme::whiteNight().windowBg);
    EXPECT_EQ(BrekJournalColors::page(), QColor(0x1b, 0x1b, 0x1d));
    EXPECT_EQ(BrekColors::accentText(), QColor(0x58, 0xa6, 0xff));
    ThemeManager::shared().setTheme("white");
    EXPECT_EQ(looks.count(), 2);
    EXPECT_EQ(app->palette().color(QPalette::Window), Theme::white().windowBg);
    EXPECT_EQ(BrekJournalColors::page(), DashboardLook::light().page);
}

TEST(Resources, ShippedDefaultsAndCrests) {
    const std::string resources = std::string(BREK_APP_TEST_DIR) + "/../resources";
    ::setenv("BREK_RESOURCES_DIR", resources.c_str(), 1);
    EXPECT_FALSE(BrekCrest::image("hero", 16).isNull());
    EXPECT_TRUE(BrekCrest::image("no-such-crest", 16).isNull());
    ::unsetenv("BREK_RESOURCES_DIR");

    // The shipped defaults are the built-in record plus the two ports its readers assume.
    const auto defaults = ConfigStore::loadDefaults(resources);
    auto decoded = ConfigCodec::decode(defaults);
    ASSERT_TRUE(decoded) << decoded.error().message;
    Config expected = Config::builtInDefault();
    expected.mcpHttpPort = 54322;
    expected.meshPort = 54323;
    EXPECT_EQ(*decoded, expected);
    EXPECT_EQ(ConfigStore::loadDefaults({}), ConfigCodec::encode(Config::builtInDefault()));
}
