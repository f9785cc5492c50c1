#pragma once
// The settings the terminal pane reads: the terminal font (an empty name and
// a size of 0 or less mean the defaults) and the interface zoom.

#include <QObject>
#include <QString>

struct TerminalConfig {
    QString fontFamily;
    double fontSize = 0;
};

class ConfigStore : public QObject {
    Q_OBJECT
public:
    static ConfigStore& shared();
    const TerminalConfig& config() const { return m_config; }
    // Stores new font settings and emits fontChanged ("brekFontChanged").
    void setFont(const QString& family, double size);

    // The user default "brekZoom": 1 when unset or not positive, else clamped to 0.8 ... 1.5.
    static double zoom();
    static double clampZoom(double raw);

signals:
    void fontChanged();
    // "brek.look.changed": zoom or text size changed.
    void lookChanged();

private:
    ConfigStore() = default;
    TerminalConfig m_config;
};
