#pragma once
// One key press into the bytes the pane writes to its pseudo-terminal; empty
// when the key sends nothing. Stateless: the caller says whether the program
// asked for application cursor keys.
//
// On this platform the Super key plays the part of the Command key: its
// combinations send nothing except Super+Backspace and Super+Delete (erase
// the line). Alt plays Option: it sends ESC before the key's characters.

#include <QByteArray>
#include <QString>
#include <Qt>

class QKeyEvent;

namespace KeyEncoder {

QByteArray encode(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool applicationCursorKeys);
QByteArray encode(const QKeyEvent& event, bool applicationCursorKeys);

}  // namespace KeyEncoder
