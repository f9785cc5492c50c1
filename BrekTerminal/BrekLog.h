#pragma once
// The application log: one call per line, by category ("render", "pty",
// "submit", ...). Lines land in the private run-time folder, one file per
// category, beside the core's own logs.

#include <QString>

namespace BrekLog {

// Appends one timestamped line; never fails for the caller.
void writeLine(const QString& category, const QString& message);

// A fault the user cannot act on from the interface (a failed configuration
// write): goes to the warning log rather than a category file.
void writeSystem(const QString& message);

}  // namespace BrekLog
