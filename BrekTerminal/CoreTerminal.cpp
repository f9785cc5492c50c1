#include "CoreTerminal.h"

#include "SerialQueue.h"

#include "BrekLog.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <mutex>
#include <thread>

#include <vector>

CoreTerminal::CoreTerminal(BrekTerminal* handle)
    : m_handle(handle), m_writeQueue(std::make_unique<SerialQueue>("com.brek.pty-write")) {}

CoreTerminal::~CoreTerminal() {
    // Writes already queued are dropped: the pane is going away with its terminal.
    m_writeQueue.reset();
    brek_free(m_handle);
}

std::unique_ptr<CoreTerminal> CoreTerminal::create(const QString& shell, uint16_t cols, uint16_t rows) {
    const QByteArray path = shell.toUtf8();
    BrekTerminal* handle = brek_new(path.isEmpty() ? nullptr : path.constData(), cols, rows);
    if (!handle) return nullptr;
    return std::unique_ptr<CoreTerminal>(new CoreTerminal(handle));
}

std::unique_ptr<CoreTerminal> CoreTerminal::create(const LaunchCommand& command, uint16_t cols, uint16_t rows) {
    auto utf8 = [](const std::optional<QString>& s) { return s ? std::optional<QByteArray>(s->toUtf8()) : std::nullopt; };
    auto ptr = [](const std::optional<QByteArray>& b) { return b ? b->constData() : nullptr; };
    const QByteArray cmd = command.cmd.toUtf8();
    std::vector<QByteArray> args;
    for (const auto& a : command.args) args.push_back(a.toUtf8());
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.constData());
    const auto cwd = utf8(command.cwd), name = utf8(command.projectName), path = utf8(command.projectPath);
    BrekTerminal* handle = brek_new_cmd(cmd.constData(), argv.data(), argv.size(), ptr(cwd), cols, rows, ptr(name),
                                        ptr(path), command.tmuxSessionId.value_or(0));
    if (!handle) return nullptr;
    return std::unique_ptr<CoreTerminal>(new CoreTerminal(handle));
}

void CoreTerminal::ptyWrite(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    BrekTerminal* handle = m_handle;
    m_writeQueue->post([handle, bytes] {
        brek_pty_write(handle, reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    });
}

void CoreTerminal::setSession(const std::optional<QString>& name) {
    const QByteArray bytes = name ? name->toUtf8() : QByteArray();
    brek_terminal_set_session(m_handle, name ? bytes.constData() : nullptr);
}

void CoreTerminal::ptyWriteChunked(const QByteArray& bytes, int chunkSize, std::function<void()> completion) {
    auto finish = [completion = std::move(completion)] {
        if (completion) QMetaObject::invokeMethod(QCoreApplication::instance(), completion, Qt::QueuedConnection);
    };
    if (bytes.isEmpty()) {
        finish();
        return;
    }
    BrekTerminal* handle = m_handle;
    const qsizetype chunk = std::max(chunkSize, 1);
    m_writeQueue->post([handle, bytes, chunk, finish] {
        const qsizetype chunks = (bytes.size() + chunk - 1) / chunk;
        if (chunks > 1)
            BrekLog::writeLine("pty-write", QString("chunked write starting: %1 bytes in %2 chunks").arg(bytes.size()).arg(chunks));
        for (qsizetype at = 0; at < bytes.size(); at += chunk) {
            if (at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const qsizetype n = std::min(chunk, bytes.size() - at);
            brek_pty_write(handle, reinterpret_cast<const uint8_t*>(bytes.constData() + at), size_t(n));
        }
        if (chunks > 1)
            BrekLog::writeLine("pty-write", QString("chunked write done: %1 chunks, %2 bytes total").arg(chunks).arg(bytes.size()));
        finish();
    });
}

bool CoreTerminal::centralStreamEnabled() {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point askedAt;
    static bool answer = false;
    std::lock_guard guard(lock);
    const auto now = std::chrono::steady_clock::now();
    if (askedAt == std::chrono::steady_clock::time_point{} || now - askedAt >= std::chrono::seconds(5)) {
        answer = brek_central_stream_enabled() != 0;
        askedAt = now;
    }
    return answer;
}

bool CoreTerminal::captureSession(const QString& tmuxName, const QString& machineId) {
    return brek_capture_session(tmuxName.toUtf8().constData(), machineId.toUtf8().constData()) != 0;
}
