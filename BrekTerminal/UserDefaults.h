#pragma once
// The user defaults: small settings that are not part of config.json (zoom,
// text size, one-time markers). Kept through QSettings in a JSON file,
// $XDG_CONFIG_HOME/BrekTerminal/defaults.json. Main thread.

#include <QString>
#include <QVariant>

namespace UserDefaults {

QVariant value(const QString& key, const QVariant& fallback = {});
bool contains(const QString& key);
void setValue(const QString& key, const QVariant& value);
void remove(const QString& key);
bool flag(const QString& key);

}  // namespace UserDefaults
