#include "BrekLog.h"

#include "base/log.h"

namespace BrekLog {

void writeLine(const QString& category, const QString& message) {
    brek::log::info("app::" + category.toStdString(), "{}", message.toStdString());
}

}  // namespace BrekLog
