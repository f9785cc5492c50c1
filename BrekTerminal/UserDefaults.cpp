#include "UserDefaults.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

namespace UserDefaults {
namespace {

bool readJson(QIODevice& device, QSettings::SettingsMap& map) {
    const auto doc = QJsonDocument::fromJson(device.readAll());
    // A damaged file reads as empty; the next write replaces it.
    if (!doc.isObject()) return true;
    map = doc.object().toVariantMap();
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map) {
    return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented)) >= 0;
}

// Made per call, so a test that changes XDG_CONFIG_HOME is followed.
std::unique_ptr<QSettings> settings() {
    static const QSettings::Format format = QSettings::registerFormat("json", readJson, writeJson);
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/BrekTerminal";
    QDir().mkpath(dir);
    return std::make_unique<QSettings>(dir + "/defaults.json", format);
}

}  // namespace

QVariant value(const QString& key, const QVariant& fallback) { return settings()->value(key, fallback); }

bool contains(const QString& key) { return settings()->contains(key); }

void setValue(const QString& key, const QVariant& value) {
    auto s = settings();
    s->setValue(key, value);
    s->sync();
}

void remove(const QString& key) {
    auto s = settings();
    s->remove(key);
    s->sync();
}

bool flag(const QString& key) { return settings()->value(key, false).toBool(); }

}  // namespace UserDefaults
