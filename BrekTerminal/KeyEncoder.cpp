#include "KeyEncoder.h"

#include <QKeyEvent>

namespace KeyEncoder {

QByteArray encode(int key, Qt::KeyboardModifiers mods, const QString& text, bool appCursor) {
    const bool command = mods & Qt::MetaModifier;
    const bool control = mods & Qt::ControlModifier;
    const bool option = mods & Qt::AltModifier;
    const bool shift = mods & Qt::ShiftModifier;

    if (command) {
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) return QByteArray(1, '\x15');
        return {};
    }
    auto cursor = [&](char c) { return QByteArray(appCursor ? "\x1bO" : "\x1b[") + c; };
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return option ? QByteArray("\x1b\r") : QByteArray("\r");
        case Qt::Key_Tab: return shift ? QByteArray("\x1b[Z") : QByteArray("\t");
        case Qt::Key_Backtab: return QByteArray("\x1b[Z");
        case Qt::Key_Backspace: return option ? QByteArray("\x1b\x7f") : QByteArray("\x7f");
        case Qt::Key_Escape: return QByteArray("\x1b");
        case Qt::Key_Up: return cursor('A');
        case Qt::Key_Down: return cursor('B');
        case Qt::Key_Right: return cursor('C');
        case Qt::Key_Left: return cursor('D');
        case Qt::Key_Home: return QByteArray("\x1b[H");
        case Qt::Key_End: return QByteArray("\x1b[F");
        case Qt::Key_PageUp: return QByteArray("\x1b[5~");
        case Qt::Key_PageDown: return QByteArray("\x1b[6~");
        case Qt::Key_Delete: return QByteArray("\x1b[3~");
        case Qt::Key_F1: return QByteArray("\x1bOP");
        case Qt::Key_F2: return QByteArray("\x1bOQ");
        case Qt::Key_F3: return QByteArray("\x1bOR");
        case Qt::Key_F4: return QByteArray("\x1bOS");
        case Qt::Key_F5: return QByteArray("\x1b[15~");
        case Qt::Key_F6: return QByteArray("\x1b[17~");
        case Qt::Key_F7: return QByteArray("\x1b[18~");
        case Qt::Key_F8: return QByteArray("\x1b[19~");
        case Qt::Key_F9: return QByteArray("\x1b[20~");
        case Qt::Key_F10: return QByteArray("\x1b[21~");
        case Qt::Key_F11: return QByteArray("\x1b[23~");
        case Qt::Key_F12: return QByteArray("\x1b[24~");
        default: break;
    }
    if (control) {
        if (key >= Qt::Key_A && key <= Qt::Key_Z) return QByteArray(1, char(key - Qt::Key_A + 1));
        switch (key) {
            case Qt::Key_BracketRight: return QByteArray(1, '\x1d');
            case Qt::Key_Backslash: return QByteArray(1, '\x1c');
            case Qt::Key_Space:
            case Qt::Key_At: return QByteArray(1, '\0');
            case Qt::Key_BracketLeft: return QByteArray(1, '\x1b');
            case Qt::Key_AsciiCircum: return QByteArray(1, '\x1e');
            case Qt::Key_Underscore:
            case Qt::Key_Minus: return QByteArray(1, '\x1f');
            default: break;
        }
    }
    if (text.isEmpty()) return {};
    // Keys without a printable character (modifiers alone, media keys) send nothing.
    for (QChar ch : text)
        if (ch.unicode() < 0x20 && !control) return {};
    QByteArray bytes = text.toUtf8();
    if (option) bytes.prepend('\x1b');
    return bytes;
}

QByteArray encode(const QKeyEvent& event, bool applicationCursorKeys) {
    return encode(event.key(), event.modifiers(), event.text(), applicationCursorKeys);
}

}  // namespace KeyEncoder
