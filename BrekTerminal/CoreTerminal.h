#pragma once
// The application's owner of one core terminal handle. Typed input goes
// through its serial write queue so keystrokes reach the pseudo-terminal in
// order without ever blocking the main thread. Freeing it frees the handle.

#include "brek_terminal.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

struct LaunchCommand {
    QString cmd;
    QStringList args;
    std::optional<QString> cwd;
    std::optional<QString> projectName;
    std::optional<QString> projectPath;
    std::optional<int64_t> tmuxSessionId;
};

class CoreTerminal {
public:
    // A login shell; an empty shell lets the core pick the account's shell.
    static std::unique_ptr<CoreTerminal> create(const QString& shell, uint16_t cols, uint16_t rows);
    static std::unique_ptr<CoreTerminal> create(const LaunchCommand& command, uint16_t cols, uint16_t rows);
    ~CoreTerminal();

    BrekTerminal* handle() const { return m_handle; }

    // Copies the bytes and writes them on the write queue, in call order.
    void ptyWrite(const QByteArray& bytes);
    void ptyWrite(const QString& text) { ptyWrite(text.toUtf8()); }
    // Writes the bytes in chunks with a short pause between them, so a long
    // paste does not fill the pseudo-terminal's buffer at once; keys pressed
    // meanwhile queue behind it. The completion runs on the main thread after
    // the last chunk, and not at all when the terminal went first.
    void ptyWriteChunked(const QByteArray& bytes, int chunkSize, std::function<void()> completion = {});
    // Ties the handle to a tmux session name (none clears it).
    void setSession(const std::optional<QString>& name);

    // Whether the core's central stream captures sessions itself (asked at most every 5 s).
    static bool centralStreamEnabled();
    // The session's output settled: the core captures the pane; true when
    // it wants the turn end confirmed. Blocking: never on the main thread.
    static bool captureSession(const QString& tmuxName, const QString& machineId);

private:
    explicit CoreTerminal(BrekTerminal* handle);
    BrekTerminal* m_handle;
    std::unique_ptr<SerialQueue> m_writeQueue;
};
