#pragma once
// The application's window: for now one terminal pane running the login shell.

#include <QMainWindow>

class TerminalView;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    // Null when the terminal could not be created (the window shows why).
    TerminalView* pane() const { return m_pane; }

private:
    TerminalView* m_pane = nullptr;
};
