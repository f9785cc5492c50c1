#include "BrekTmux.h"
#include "ConfigStore.h"
#include "Theme.h"

#include "support/temp_home.h"

#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(Themes, EveryIdResolvesToLightOrDark) {
    struct Case {
        std::optional<QString> id;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "white"},
                                           {"white", "white"},
                                           {"white-night", "white-night"},
                                           {"navy", "white"},
                                           {"navy-night", "white-night"},
                                           {"softDark", "white-night"},
                                           {"shiro", "white"},
                                           {"White", "white"},
                                           {"no-such-theme", "white"},
                                           {"", "white"}})
        EXPECT_EQ(Theme::byId(c.id).id, c.want) << (c.id ? c.id->toStdString() : "(none)");

    ASSERT_EQ(Theme::all().size(), 2u);
    EXPECT_EQ(Theme::all()[0].name, "Light");
    EXPECT_EQ(Theme::all()[1].name, "Dark");
    QStringList hidden;
    for (const auto& t : Theme::hidden()) hidden << t.id;
    EXPECT_EQ(hidden.join(","), "navy,navy-night,obsidian,paper,shiro,nami,softDark,solarized,tide,tide-night,pine,plum,"
                                "harbor,sage");
}

TEST(Themes, ColoursOfLightAndDark) {
    const Theme& light = Theme::white();
    const Theme& dark = Theme::whiteNight();
    EXPECT_EQ(light.onAccent(), QColor(Qt::white));
    EXPECT_EQ(dark.onAccent(), QColor(21, 20, 15));
    EXPECT_EQ(light.ansi16.size(), 16u);
    EXPECT_EQ(light.ansi16[15], light.ansi16[0]);
    EXPECT_EQ(light.selectionBg, packRgba(0xb8, 0xc8, 0xdc));
    EXPECT_EQ(dark.terminalDefaultFg, (Rgb8{0xeb, 0xeb, 0xf0}));
    EXPECT_EQ(light.accentDim.alphaF(), 0.4f);
    EXPECT_EQ(light.accentDim.rgb(), light.accent.rgb());
    EXPECT_NEAR(dark.borderSubtle.alphaF(), 0.07, 0.002);
    EXPECT_EQ(light.accentInk, QColor(0x00, 0x66, 0xcc));
    EXPECT_EQ(BrekTmux::windowStyle(light), "bg=#ffffff,fg=#1d1d1f");
    EXPECT_EQ(BrekTmux::windowStyle(dark), "bg=#111113,fg=#ebebf0");
}

TEST(Themes, SwitchingStoresTheGivenIdAndTellsChildren) {
    brek::testing::TempHome home;
    ConfigStore::Locations where{home.data_dir(), home.path() / ".brek/user/config.json", {}, home.path() / ".env"};
    ConfigStore store(where);
    store.config.selectedTheme = "tide";  // an old light choice
    ThemeManager themes(store);
    EXPECT_EQ(themes.current().id, "white");
    EXPECT_STREQ(std::getenv("COLORFGBG"), "0;15");
    QSignalSpy changed(&themes, &ThemeManager::themeChanged);

    themes.setTheme("navy");
    EXPECT_EQ(themes.current().id, "white");
    EXPECT_EQ(store.config.selectedTheme, "navy");
    EXPECT_EQ(changed.count(), 1);

    themes.setTheme("white");  // already current: not even stored
    EXPECT_EQ(store.config.selectedTheme, "navy");
    EXPECT_EQ(changed.count(), 1);

    themes.setTheme("softDark");
    EXPECT_EQ(themes.current().id, "white-night");
    EXPECT_STREQ(std::getenv("COLORFGBG"), "15;0");
    EXPECT_EQ(changed.count(), 2);
    store.waitForSaves();
    ConfigStore reopened(where);
    EXPECT_EQ(reopened.config.selectedTheme, "softDark");
    BrekTmux::waitForRestyles();
}

TEST(Themes, SwitchRestylesThePrivateTmuxServer) {
    if (BrekTmux::path() == "tmux") GTEST_SKIP() << "no tmux installed";
    const QString socket = BrekTmux::socketPath();
    const fs::path folder = fs::path(socket.toStdString()).parent_path();
    const bool made = !fs::exists(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    auto tmux = [&](const QStringList& args) {
        QProcess p;
        p.start(BrekTmux::path(), QStringList{"-S", socket} + args);
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "style-test"});
    BrekTmux::applyWindowStyle(Theme::white());
    BrekTmux::waitForRestyles();
    EXPECT_EQ(tmux({"show-options", "-gv", "window-style"}), "bg=#ffffff,fg=#1d1d1f");
    EXPECT_EQ(tmux({"show-options", "-gv", "status"}), "off");
    EXPECT_TRUE(tmux({"show-environment", "-g", "CLAUDE_CODE_TMUX_TRUECOLOR"}).endsWith("=1"));
    tmux({"kill-server"});
    if (made) fs::remove_all(folder);
}
