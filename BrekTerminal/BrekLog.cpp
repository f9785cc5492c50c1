#include "BrekLog.h"

#include "base/log.h"

namespace BrekLog {

void writeLine(const QString& category, const QString& message) {
    brek::log::info("app::" + category.toStdString(), "{}", message.toStdString());
}

void writeSystem(const QString& message) { brek::log::warn("app::system", "{}", message.toStdString()); }

}  // namespace BrekLog
