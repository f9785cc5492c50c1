// The main executable: makes the process safe to run beside agents' tmux
// sessions, then starts the desktop application.

#include "AppAgent.h"
#include "BrekStyle.h"
#include "BrekTmux.h"
#include "ConfigStore.h"
#include "MainWindow.h"
#include "SecretStore.h"
#include "TextRecognizer.h"
#include "Theme.h"
#include "brek.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must come back as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Started from inside an agent's tmux pane, the application must not take
    // itself for that session, and nothing it starts may inherit it.
    for (const char* name : {"BREK_SESSION_ID", "BREK_SESSION", "TMUX", "TMUX_PANE"}) ::unsetenv(name);

    QSurfaceFormat format;
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("BrekTerminal");
    QApplication::setApplicationName("BrekTerminal");

    // The configuration is read before anything looks at it; then the look
    // follows the saved theme, and the private tmux server takes its colours.
    ConfigStore& config = ConfigStore::shared();
    // Voice mode always starts off, whatever the last run left saved.
    if (config.config.voiceModeEnabled == true) {
        config.config.voiceModeEnabled = false;
        config.save();
    }
    BrekAppearance::start(app);
    BrekTmux::applyWindowStyle(ThemeManager::shared().current());

    MainWindow window;
    window.show();
    window.raise();
    window.activateWindow();

    // Agents reach the core's tools through the loopback front door. A port
    // the platform cannot use falls back to the default rather than failing.
    const int64_t mcpPort = config.config.mcpHttpPortOr();
    TextRecognizer::registerWithCore();
    AppAgent::registerWithCore();
    SecretStore::registerWithCore();
    brek_mcp_server_start(mcpPort >= 1 && mcpPort <= 65535 ? static_cast<uint16_t>(mcpPort) : uint16_t{54322});

    const int code = app.exec();
    brek_mcp_server_stop();
    config.waitForSaves();
    return code;
}
