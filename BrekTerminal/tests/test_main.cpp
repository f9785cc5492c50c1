// Runs the application's tests inside a private world: a temporary HOME,
// TMPDIR and XDG_RUNTIME_DIR, and an Xvfb of their own on a free display
// (panes draw with GL, which needs a real X server), stopped at the end.
// Each test then gets a home of its own inside it ("tests/home_fixture.h").

#include <QApplication>
#include <QSurfaceFormat>

#include "tests/home_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

pid_t s_xvfb = -1;
std::string s_root;

bool startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    s_xvfb = ::fork();
    if (s_xvfb < 0) return false;
    if (s_xvfb == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    ::close(fds[0]);
    if (display.empty()) return false;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
}

// Xvfb can miss a SIGTERM that lands just before it goes back to waiting for
// clients, and then sleeps out its ten-minute wait: ask again each second,
// and end it after three tries.
void stopXvfb() {
    if (s_xvfb <= 0) return;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ::kill(s_xvfb, attempt < 3 ? SIGTERM : SIGKILL);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(s_xvfb, nullptr, WNOHANG) == s_xvfb) {
                s_xvfb = -1;
                return;
            }
            ::usleep(10000);
        }
    }
    ::waitpid(s_xvfb, nullptr, 0);
    s_xvfb = -1;
}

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
    if (!startXvfb()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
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
    stopXvfb();
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
    return code;
}
