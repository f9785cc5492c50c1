#pragma once
// The one owner of the application's configuration while it runs. It loads
// config.json through the layers at creation, and writes it back on its save
// queue after every change, merging with values another writer put on disk
// since. Parts change `config` on the main thread and then call save().

#include "Config.h"
#include "ConfigLayers.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class SerialQueue;

// The settings whose change only takes effect after a restart.
namespace RestartNeeded {
struct Values {
    std::string stt;
    std::string tts;
    std::string elevenLabsKey;
    std::string elevenLabsVoice;
    bool phoneLook = false;
    bool operator==(const Values&) const = default;
};
std::vector<std::string> changes(const Values& launch, const Values& now);
std::optional<std::string> note(const std::vector<std::string>& changes);
}  // namespace RestartNeeded

// The voice gestures and application actions that have stored keys.
enum class ShortcutGesture { command, talkBrek, talkScreen, mute, dictate };
enum class AppAction { commandBar, manager, showChat, dashboard, messages, sidebar, newTerminal, find, closePane };

class ConfigStore : public QObject {
    Q_OBJECT
public:
    // Where the files lie. The shared store uses defaultLocations(); tests make
    // stores over folders of their own.
    struct Locations {
        std::filesystem::path supportDir;  // holds config.json
        std::filesystem::path userFile;    // ~/.brek/user/config.json
        std::filesystem::path resourcesDir;  // holds defaults/config.default.json; empty for none
        std::filesystem::path dotenvFile;    // ~/projects/brek-terminal/.env
    };
    static Locations defaultLocations();
    // The application's resource folder: $BREK_RESOURCES_DIR, else "resources"
    // beside the executable, else ../share/BrekTerminal; empty when none exists.
    static std::filesystem::path resourcesFolder();

    static ConfigStore& shared();
    explicit ConfigStore(Locations where, QObject* parent = nullptr);
    // Finishes the queued writes.
    ~ConfigStore() override;

    // The current record; read and changed on the main thread.
    Config config;

    // Queues a write of the current record; returns at once.
    void save();
    // Blocks until every write queued so far is on disk (tests, quit).
    void waitForSaves();

    // Stores new font settings, saves and emits fontChanged ("brekFontChanged").
    void setFont(const QString& family, double size);
    void setCursor(const QString& style, bool blink);

    std::optional<Machine> machine(const std::string& id) const;
    void updateMachine(const Machine& machine);
    void removeMachine(const std::string& id);
    void addPinnedProject(const PinnedProject& project);
    std::vector<std::string> resolvedScanPaths(const Machine& machine) const;
    void setShortcut(ShortcutGesture gesture, std::optional<int> keyCode);
    void setAppShortcut(AppAction action, std::optional<std::string> combo);
    void setSendHotkey(bool on, const std::string& combo);

    // Display name of a fleet machine id that no configured machine has.
    static const std::map<std::string, std::string>& defaultFleetAliases();

    static std::string encoded(const Config& config);
    static ConfigLayers::Dict loadDefaults(const std::filesystem::path& resourcesDir);
    static bool mintMachineUUIDs(Config& config);
    static void writeBackMinted(const Config& config, const std::filesystem::path& mainFile);

    // What the files on disk stand for now, hand edits included.
    std::optional<ConfigLayers::Dict> configOnDisk() const;

    // Environment, .env and voice choices.
    using Dotenv = std::map<std::string, std::string>;
    static Dotenv parseDotenv(const std::string& text);
    Dotenv loadDotenv() const;
    static std::optional<std::string> applyEnvFallback(const std::string& name, const Dotenv& dotenv);
    bool hasElevenLabsKey() const;
    std::string bridgeElevenLabsKey() const;
    std::string effectiveReplyVoice() const;
    std::string effectiveSttProvider() const;
    // Whether this computer runs the system speech analyser: OS major version
    // 27 or later on an "Apple M" processor newer than the M2. Never on Linux.
    static bool qualifiesForSystemAnalyzer(int osMajor, const std::string& cpuBrand);
    void pushReplyVoice();
    void reloadVoiceProviders();
    void adoptTembraFromDisk();
    void migrateTtsToTembra();
    void migrateRetiredStt();
    void migrateSttToTembra();
    std::vector<std::string> changesWaitingForRestart() const;
    RestartNeeded::Values restartValuesNow() const;

    // Hands the reply-voice choice (JSON text) to the running voice bridge; 1
    // when the choice changed. Until the bridge starts nothing is handed over.
    using ReplyVoiceSink = std::function<int(const std::string&)>;
    static void setReplyVoiceSink(ReplyVoiceSink sink);

    const std::filesystem::path& configURL() const { return m_configURL; }
    const ConfigLayers::Paths& layers() const { return m_layers; }
    const ConfigLayers::Dict& defaults() const { return m_defaults; }
    bool isFirstLaunch() const { return m_isFirstLaunch; }
    bool userFileUsable() const { return m_userFileUsable; }
    const std::string& launchTtsProvider() const { return m_launchTtsProvider; }
    const std::string& launchSttProvider() const { return m_launchSttProvider; }
    // Set when the user picks an on-device voice in this process.
    bool tembraSetHere = false;

    // The user interface zoom and text size ("brekZoom", "brekTextSize").
    static double zoom();
    static double clampZoom(double raw);

signals:
    void fontChanged();
    void cursorStyleChanged();
    // "brekShortcutsChanged".
    void shortcutsChanged();
    // "brek.look.changed": zoom, text size or the application's look changed.
    void lookChanged();

private:
    void init();
    void load();
    void loadMergedOnly();
    void markLoaded();
    void writeJob(ConfigLayers::Dict memory, std::optional<ConfigLayers::Dict> previous);
    void keepUnreadableCopy();

    Locations m_where;
    std::filesystem::path m_configURL;
    ConfigLayers::Paths m_layers;
    ConfigLayers::Dict m_defaults;
    mutable std::mutex m_userLock;
    ConfigLayers::Dict m_lastUserWrittenValue;
    bool m_userFileUsable = true;
    bool m_isFirstLaunch = false;
    std::string m_launchTtsProvider;
    std::string m_launchSttProvider;
    RestartNeeded::Values m_launchRestartValues;
    std::mutex m_memoryLock;
    std::optional<ConfigLayers::Dict> m_memoryAtLastSave;
    // The main file existed but could not be read whole at load: its bytes are
    // kept aside before the first write replaces them.
    bool m_mainFileLossy = false;
    std::unique_ptr<SerialQueue> m_saveQueue;
};
