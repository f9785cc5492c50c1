// Runs the application's tests inside a private world: a temporary HOME,
// TMPDIR and XDG_RUNTIME_DIR, and an Xvfb of their own on a free display
// (panes draw with GL, which needs a real X server), stopped at the end.
// Each test then gets a home of its own inside it ("tests/home_fixture.h").

#include <QApplication>
#include <QSurfaceFormat>

#include "tests/home_fixture.h"
#include "tests/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

brek::testing::Xvfb s_xvfb;
std::string s_root;

void makePrivateWorld() {
    char tmpl[] = "/tmp/brek-app-test-XXXXXX";
    s_root = ::mkdtemp(tmpl);
    for (const char* sub : {"home", "tmp", "run"}) std::filesystem::create_directories(s_root + "/" + sub);
    std::filesystem::permissions(s_root + "/run", std::filesystem::perms::owner_all);
    ::setenv("HOME", (s_root + "/home").c_str(), 1);
    ::setenv("TMPDIR", (s_root + "/tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (s_root + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (s_root + "/home/.config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("SHELL", "/bin/sh", 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing) return RUN_ALL_TESTS();

    makePrivateWorld();
    if (s_xvfb.start().empty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", s_xvfb.display().c_str(), 1);
    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setOrganizationName("BrekTerminalTest");
        brek::testing::install_per_test_home();
        code = RUN_ALL_TESTS();
    }
    s_xvfb.stop();
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
    return code;
}
