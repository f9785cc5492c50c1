#include "MainWindow.h"

#include "TerminalView.h"
#include "Theme.h"

#include <QLabel>
#include <QVBoxLayout>

MainWindow::MainWindow() {
    setWindowTitle("BrekTerminal");
    auto* container = new QWidget(this);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 6, 0, 0);
    // The strip around the pane takes the terminal's background, now and after each theme switch.
    auto paintContainer = [container] {
        const Rgb8 bg = ThemeManager::shared().current().terminalDefaultBg;
        container->setStyleSheet(QString("background-color: rgb(%1, %2, %3);").arg(bg.r).arg(bg.g).arg(bg.b));
    };
    paintContainer();
    connect(&ThemeManager::shared(), &ThemeManager::themeChanged, container, paintContainer);
    m_pane = TerminalView::create(std::nullopt, {}, container);
    if (m_pane) {
        m_pane->setPaneId("pane-1");
        m_pane->onShellExit = [this] { close(); };
        layout->addWidget(m_pane);
        m_pane->setFocus();
    } else {
        auto* label = new QLabel("The app could not create a local terminal connection.", container);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    setCentralWidget(container);
    resize(980, 640);
}
