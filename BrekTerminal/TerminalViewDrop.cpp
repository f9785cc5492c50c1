// What reaches the pane from outside: pasted text and pictures, dropped
// files and files chosen for upload. Paths are typed shell-quoted, and a
// name holding a control character is refused: a line feed in it would
// submit the line, and `;`, `$(…)` or backticks would run at a shell prompt.

#include "TerminalView.h"

#include "BrekLog.h"
#include "ConfigStore.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

namespace {

const QByteArray kPasteStart = "\x1b[200~";
const QByteArray kPasteEnd = "\x1b[201~";

const QSet<QString>& imageExtensions() {
    static const QSet<QString> set{"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "heic", "heif", "tif", "tiff", "icns"};
    return set;
}

// ~/.claude/images/<prefix>-<ms>.<ext>, or -<n> after the milliseconds when taken.
std::optional<QString> saveImage(const QByteArray& bytes, const QString& prefix, const QString& ext) {
    const QString folder = QDir::homePath() + "/.claude/images";
    if (!QDir().mkpath(folder)) return std::nullopt;
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString path = QString("%1/%2-%3.%4").arg(folder, prefix, stamp, ext);
    for (int n = 1; QFileInfo::exists(path); ++n) path = QString("%1/%2-%3-%4.%5").arg(folder, prefix, stamp).arg(n).arg(ext);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) return std::nullopt;
    return path;
}

std::vector<QString> localFiles(const QMimeData* mime) {
    std::vector<QString> out;
    if (!mime) return out;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) out.push_back(url.toLocalFile());
    return out;
}

}  // namespace

void TerminalView::writeBracketed(const QByteArray& bytes) {
    if (brek_mode(m_terminal->handle()) & BREK_MODE_BRACKETED_PASTE) {
        m_terminal->ptyWrite(kPasteStart);
        m_terminal->ptyWrite(bytes);
        m_terminal->ptyWrite(kPasteEnd);
    } else {
        m_terminal->ptyWrite(bytes);
    }
}

namespace {

void pasteText(TerminalView* view, CoreTerminal* terminal, QByteArray bytes, const std::function<void(const QString&)>& log) {
    const bool bracketed = brek_mode(terminal->handle()) & BREK_MODE_BRACKETED_PASTE;
    log(QString("text %1 bytes, bracketedPaste=%2").arg(bytes.size()).arg(bracketed ? "true" : "false"));
    const qsizetype n = bytes.size();
    QPointer<TerminalView> weak(view);
    if (bracketed) {
        // An end marker inside the text would end the bracket early and let
        // the rest run as typed keys.
        bytes.replace(kPasteEnd, "");
        terminal->ptyWrite(kPasteStart);
        terminal->ptyWriteChunked(bytes, 4096, [weak, terminal, n] {
            if (weak) terminal->ptyWrite(kPasteEnd);
            BrekLog::writeLine("paste", QString("chunked write complete (%1 bytes)").arg(n));
        });
        return;
    }
    terminal->ptyWriteChunked(bytes, 4096,
                              [n] { BrekLog::writeLine("paste", QString("chunked write complete (%1 bytes)").arg(n)); });
}

}  // namespace

void TerminalView::paste() {
    const QMimeData* mime = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime) return;
    if (mime->hasText() && !mime->text().isEmpty()) {
        const QByteArray bytes = mime->text().toUtf8();
        if (bytes.contains('\n') || bytes.contains('\r')) logSubmission("paste");
        pasteText(this, m_terminal.get(), bytes, [](const QString& line) { BrekLog::writeLine("paste", line); });
        return;
    }
    if (mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.isNull() && image.save(&buffer, "PNG")) saveImageAndTypePath(png);
    }
}

void TerminalView::pasteSelection() {
    QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard->supportsSelection()) return;
    const QString text = clipboard->text(QClipboard::Selection);
    if (text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    if (bytes.contains('\n') || bytes.contains('\r')) logSubmission("paste");
    pasteText(this, m_terminal.get(), bytes, [](const QString& line) { BrekLog::writeLine("paste", line); });
}

bool TerminalView::saveImageAndTypePath(const QByteArray& png) {
    const auto path = saveImage(png, "paste", "png");
    if (!path) return false;
    return typePathIntoPty(*path);
}

bool TerminalView::typePathIntoPty(const QString& path) {
    const auto typed = TerminalText::typedPath(path);
    if (!typed) {
        BrekLog::writeLine("drop", typed.error());
        if (onRefusal) onRefusal(typed.error());
        return false;
    }
    writeBracketed(typed->toUtf8());
    return true;
}

bool TerminalView::ingestFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    const QString ext = info.suffix().toLower();
    const bool image = imageExtensions().contains(ext) && info.isFile();
    if (isRemoteSession && remoteMachineId) {
        const auto machine = ConfigStore::shared().machine(remoteMachineId->toStdString());
        if (machine && machine->type == MachineType::ssh) {
            // No file relay to that machine from here: the agent there gets the
            // local path, as after a failed transfer.
            BrekLog::writeLine("upload", QString("transferring %1 to %2").arg(info.fileName(), *remoteMachineId));
            BrekLog::writeLine("drop", "transfer failed: no file relay to " + *remoteMachineId);
            return typePathIntoPty(path);
        }
    }
    if (image) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            if (auto copy = saveImage(file.readAll(), "drop", ext)) return typePathIntoPty(*copy);
        }
        if (isRemoteSession) return false;
    }
    return typePathIntoPty(path);
}

void TerminalView::presentUploadPanel() {
    QString title = "Insert File Path";
    if (isRemoteSession) {
        QString label = "the remote machine";
        if (remoteMachineId)
            if (auto m = ConfigStore::shared().machine(remoteMachineId->toStdString())) label = QString::fromStdString(m->label);
        title = "Upload to " + label;
    }
    QPointer<TerminalView> weak(this);
    auto* dialog = new QFileDialog(window(), title);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setLabelText(QFileDialog::Accept, isRemoteSession ? "Upload" : "Insert");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::filesSelected, this, [weak](const QStringList& files) {
        if (!weak) return;
        for (const QString& f : files) weak->ingestFile(f);
    });
    dialog->open();
}

void TerminalView::dragEnterEvent(QDragEnterEvent* event) {
    if (!localFiles(event->mimeData()).empty()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TerminalView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TerminalView::dropEvent(QDropEvent* event) {
    bool taken = false;
    for (const QString& path : localFiles(event->mimeData())) taken = ingestFile(path) || taken;
    if (taken) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}
