#include "ConfigStore.h"

#include <QSettings>

#include <algorithm>

ConfigStore& ConfigStore::shared() {
    static ConfigStore* s_shared = new ConfigStore;
    return *s_shared;
}

void ConfigStore::setFont(const QString& family, double size) {
    m_config.fontFamily = family;
    m_config.fontSize = size;
    emit fontChanged();
}

double ConfigStore::clampZoom(double raw) {
    if (!(raw > 0)) return 1.0;
    return std::clamp(raw, 0.8, 1.5);
}

double ConfigStore::zoom() {
    QSettings settings;
    return clampZoom(settings.value("brekZoom", 0.0).toDouble());
}
