#include "ConfigStore.h"

#include "BrekLog.h"
#include "SerialQueue.h"
#include "UserDefaults.h"
#include "base/paths.h"

#include <QCoreApplication>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

namespace fs = std::filesystem;
using ConfigLayers::Dict;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::optional<Dict> objectOrNone(const fs::path& path) {
    auto r = ConfigLayers::readObject(path);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string trimmedStamp(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t b = 0;
    while (b < s.size() && blank(s[b])) ++b;
    return s.substr(b);
}

// Two running copies of the application save into the same files: the
// read-merge-write of one must not interleave with the other's, or a key
// changed by one is lost. An advisory lock beside config.json orders them.
class FileLock {
public:
    explicit FileLock(const fs::path& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

ConfigStore::Locations ConfigStore::defaultLocations() {
    Locations where;
    auto dir = brek::paths::app_support_dir();
    where.supportDir = dir ? *dir : brek::paths::home() / ".local" / "share" / "BrekTerminal";
    where.userFile = brek::paths::brek_home() / "user" / "config.json";
    where.resourcesDir = resourcesFolder();
    where.dotenvFile = brek::paths::home() / "projects" / "brek-terminal" / ".env";
    return where;
}

fs::path ConfigStore::resourcesFolder() {
    std::error_code ec;
    if (const char* env = std::getenv("BREK_RESOURCES_DIR"); env && env[0] == '/') return env;
    if (!QCoreApplication::instance()) return {};
    const fs::path exeDir = QCoreApplication::applicationDirPath().toStdString();
    for (const fs::path& candidate : {exeDir / "resources", exeDir / ".." / "share" / "BrekTerminal"})
        if (fs::is_directory(candidate, ec)) return candidate;
    return {};
}

ConfigStore& ConfigStore::shared() {
    static ConfigStore* s_shared = new ConfigStore(defaultLocations());
    return *s_shared;
}

ConfigStore::ConfigStore(Locations where, QObject* parent)
    : QObject(parent), m_where(std::move(where)), m_saveQueue(std::make_unique<SerialQueue>("com.brek.configstore.save")) {
    init();
}

ConfigStore::~ConfigStore() {
    waitForSaves();
    m_saveQueue.reset();
}

void ConfigStore::init() {
    m_lastUserWrittenValue = Dict::object();
    if (auto r = brek::paths::ensure_private_dir(m_where.supportDir, 0700); !r)
        BrekLog::writeLine("config", q("cannot make the configuration folder: " + r.error().message));
    m_configURL = m_where.supportDir / "config.json";
    m_layers = {m_configURL, m_where.userFile};
    m_defaults = loadDefaults(m_where.resourcesDir);
    std::error_code ec;
    m_isFirstLaunch = !fs::exists(m_configURL, ec) && !fs::exists(m_layers.user, ec);

    config = Config::builtInDefault();
    load();

    const Dotenv dotenv = loadDotenv();
    auto fill = [&](std::optional<std::string>& field, const char* name) {
        if (field && !field->empty()) return;
        if (auto v = applyEnvFallback(name, dotenv)) field = *v;
    };
    fill(config.deepgramApiKey, "DEEPGRAM_API_KEY");
    fill(config.elevenlabsApiKey, "ELEVENLABS_API_KEY");
    fill(config.openaiApiKey, "OPENAI_API_KEY");
    fill(config.sttProvider, "STT_PROVIDER");

    migrateTtsToTembra();

    if (!UserDefaults::flag("BrekFontSFMonoOnce")) {
        UserDefaults::setValue("BrekFontSFMonoOnce", true);
        if (config.fontFamily == "Menlo") {
            config.fontFamily = "SF Mono";
            if (!m_isFirstLaunch) save();
        }
    }

    m_launchTtsProvider = effectiveReplyVoice();
    m_launchSttProvider = effectiveSttProvider();
    m_launchRestartValues = restartValuesNow();
}

void ConfigStore::load() {
    // A file that others can read must not keep secrets open to them.
    std::error_code ec;
    if (fs::exists(m_configURL, ec)) {
        const auto perms = fs::status(m_configURL, ec).permissions();
        if (!ec && (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
            fs::permissions(m_configURL, fs::perms::owner_read | fs::perms::owner_write, ec);
            BrekLog::writeLine("config", ec ? q("config.json is open to other users and cannot be narrowed: " + ec.message())
                                            : QString("config.json was open to other users; it is now private (0600)"));
        }
    }

    auto report = ConfigLayers::migrate(m_layers, m_defaults);
    if (!report) {
        BrekLog::writeLine("config", q("split: migration failed (" + report.error().message + "); using config.json as before"));
    } else if (report->outcome == ConfigLayers::Report::Outcome::migrated) {
        std::string essential;
        for (const auto& k : report->essentialIgnored) essential += (essential.empty() ? "\"" : ", \"") + k + "\"";
        BrekLog::writeLine(
            "config", q("split: " + std::to_string(report->movedToUser.size()) + " keys to ~/.brek/user/config.json, " +
                        std::to_string(report->equalToDefault.size()) + " equal to the default, " +
                        std::to_string(report->secretsKept.size()) +
                        " secrets stay in Application Support, essential ignored: [" + essential + "], differ: " +
                        std::to_string(report->differing.size()) + "; original kept as config.json.before-split"));
    }

    if (!fs::exists(m_layers.user, ec)) {
        loadMergedOnly();
        return;
    }
    auto userFile = ConfigLayers::readObject(m_layers.user);
    if (!userFile) {
        BrekLog::writeLine("config",
                           "split: ~/.brek/user/config.json can not be read; using config.json and leaving the user file alone");
        m_userFileUsable = false;
        loadMergedOnly();
        return;
    }
    Dict userLayer = std::move(*userFile);
    const std::optional<Dict> disk = objectOrNone(m_configURL);
    if (!disk && fs::exists(m_configURL, ec)) m_mainFileLossy = true;

    if (disk) {
        auto bytes = ConfigLayers::readBytes(m_configURL);
        auto stamp = ConfigLayers::readBytes(ConfigLayers::stampPath(m_configURL));
        if (bytes && stamp && trimmedStamp(*stamp) != ConfigLayers::sha256(*bytes)) {
            userLayer = ConfigLayers::userDiff(*disk, m_defaults, Dict::object());
            BrekLog::writeLine("config", "split: config.json was edited outside Brek; its values moved into the user file");
        }
    }

    const Dict eff = ConfigLayers::effective(m_defaults, userLayer, disk ? &*disk : nullptr);
    auto decoded = ConfigCodec::decode(eff);
    if (!decoded) {
        BrekLog::writeLine("config", "split: the layered config does not decode; using config.json");
        loadMergedOnly();
        return;
    }
    mintMachineUUIDs(*decoded);
    config = std::move(*decoded);

    Dict current = ConfigCodec::encode(config);
    // Keys this version does not know (a newer version's, or the person's own)
    // are carried, so that launching never strips them from the files.
    for (auto it = eff.begin(); it != eff.end(); ++it)
        if (!ConfigCodec::isRecordKey(it.key())) current[it.key()] = *it;
    ConfigLayers::enforceEssential(current, m_defaults);
    const Dict newUser = ConfigLayers::userDiff(current, m_defaults, userLayer);

    bool rewrite = true;
    if (disk && ConfigLayers::diffKeys(*disk, current).empty()) {
        auto bytes = ConfigLayers::readBytes(m_configURL);
        auto stamp = ConfigLayers::readBytes(ConfigLayers::stampPath(m_configURL));
        rewrite = bytes && stamp && trimmedStamp(*stamp) != ConfigLayers::sha256(*bytes);
    }
    auto launchWrite = [&]() -> brek::Result<void> {
        if (rewrite) {
            if (m_mainFileLossy) keepUnreadableCopy();
            BREK_TRY_VOID(ConfigLayers::writeMerged(current, m_layers));
        }
        const Dict onDisk = objectOrNone(m_layers.user).value_or(Dict::object());
        if (!ConfigLayers::diffKeys(newUser, onDisk).empty()) BREK_TRY_VOID(ConfigLayers::writeUser(newUser, m_layers.user));
        return {};
    };
    const auto written = [&] {
        FileLock lock(m_where.supportDir / ".config.lock");
        return launchWrite();
    }();
    if (!written) {
        BrekLog::writeLine("config", q("split: write at launch failed: " + written.error().message));
        std::lock_guard lock(m_userLock);
        m_lastUserWrittenValue = userLayer;
    } else {
        std::lock_guard lock(m_userLock);
        m_lastUserWrittenValue = newUser;
    }
    markLoaded();
}

void ConfigStore::loadMergedOnly() {
    std::error_code ec;
    if (!fs::exists(m_configURL, ec)) {
        mintMachineUUIDs(config);
        return;
    }
    auto object = ConfigLayers::readObject(m_configURL);
    if (!object) {
        BrekLog::writeSystem(q("ConfigStore: failed to load config: " + object.error().message));
        m_mainFileLossy = true;
        return;
    }
    auto decoded = ConfigCodec::decode(*object);
    if (!decoded) {
        // Read what can be read: a damaged key keeps its default, the rest of
        // the person's settings still apply.
        std::vector<std::string> dropped;
        auto partial = ConfigCodec::decodeLenient(*object, config, dropped);
        BrekLog::writeSystem(q("ConfigStore: failed to load config: " + decoded.error().message +
                               "; the defaults stand for " + joined(dropped, ", ")));
        m_mainFileLossy = true;
        if (!partial) return;
        decoded = std::move(partial);
    }
    if (mintMachineUUIDs(*decoded) && !m_mainFileLossy) writeBackMinted(*decoded, m_configURL);
    config = std::move(*decoded);
    markLoaded();
}

void ConfigStore::markLoaded() {
    std::lock_guard lock(m_memoryLock);
    m_memoryAtLastSave = ConfigCodec::encode(config);
}

void ConfigStore::keepUnreadableCopy() {
    // The file could not be read whole, so the write about to replace it would
    // drop what the person had in it: keep its bytes beside it first.
    m_mainFileLossy = false;
    std::error_code ec;
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const fs::path copy = m_configURL.string() + ".unreadable-" + std::to_string(stamp);
    fs::copy_file(m_configURL, copy, fs::copy_options::skip_existing, ec);
    if (!ec) fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    BrekLog::writeLine("config", ec ? q("could not keep the unreadable config.json aside: " + ec.message())
                                    : q("the unreadable config.json is kept as " + copy.filename().string()));
}

void ConfigStore::save() {
    adoptTembraFromDisk();
    pushReplyVoice();
    Dict memory = ConfigCodec::encode(config);
    std::optional<Dict> previous;
    {
        std::lock_guard lock(m_memoryLock);
        previous = std::exchange(m_memoryAtLastSave, memory);
    }
    m_saveQueue->post([this, memory = std::move(memory), previous = std::move(previous)]() mutable {
        writeJob(std::move(memory), std::move(previous));
    });
}

void ConfigStore::waitForSaves() {
    if (!m_saveQueue || m_saveQueue->isCurrent()) return;
    std::promise<void> done;
    auto future = done.get_future();
    m_saveQueue->post([&done] { done.set_value(); });
    future.wait();
}

void ConfigStore::writeJob(Dict memory, std::optional<Dict> previous) {
    FileLock lock(m_where.supportDir / ".config.lock");
    const std::optional<Dict> userObj = m_userFileUsable ? objectOrNone(m_layers.user) : std::nullopt;
    const std::optional<Dict> mainObj = objectOrNone(m_configURL);
    Dict lastUser;
    {
        std::lock_guard guard(m_userLock);
        lastUser = m_lastUserWrittenValue;
    }
    Dict result;
    std::vector<std::string> kept;
    if (previous && (userObj || mainObj)) {
        const Dict disk = ConfigLayers::diskView(mainObj, userObj, lastUser, m_defaults);
        result = ConfigMerge::merged(memory, *previous, disk);
        kept = ConfigMerge::keptFromDisk(memory, result);
    } else {
        result = std::move(memory);
    }
    ConfigLayers::enforceEssential(result, m_defaults);
    std::optional<Dict> newUser;
    if (m_userFileUsable) newUser = ConfigLayers::userDiff(result, m_defaults, userObj ? *userObj : lastUser);
    if (!kept.empty()) BrekLog::writeLine("config", q("save kept the file's newer " + joined(kept, ", ")));

    if (m_mainFileLossy) keepUnreadableCopy();
    if (auto r = ConfigLayers::writeMerged(result, m_layers); !r) {
        BrekLog::writeSystem(q("ConfigStore: failed to write config: " + r.error().message));
        return;
    }
    if (!newUser) return;
    if (userObj && ConfigLayers::diffKeys(*newUser, *userObj).empty()) return;
    if (auto r = ConfigLayers::writeUser(*newUser, m_layers.user); !r) {
        BrekLog::writeSystem(q("ConfigStore: failed to write config: " + r.error().message));
        return;
    }
    std::lock_guard guard(m_userLock);
    m_lastUserWrittenValue = std::move(*newUser);
}

void ConfigStore::setFont(const QString& family, double size) {
    const std::string name = family.toStdString();
    if (name == config.fontFamily && size == config.fontSize) return;
    if (!name.empty()) config.fontFamily = name;
    if (size > 0) config.fontSize = size;
    save();
    emit fontChanged();
}

void ConfigStore::setCursor(const QString& style, bool blink) {
    config.cursorStyle = style.toStdString();
    config.cursorBlink = blink;
    save();
    emit cursorStyleChanged();
}

std::optional<Machine> ConfigStore::machine(const std::string& id) const {
    for (const auto& m : config.machines)
        if (m.id == id) return m;
    return std::nullopt;
}

void ConfigStore::updateMachine(const Machine& machine) {
    for (auto& m : config.machines) {
        if (m.id != machine.id) continue;
        m = machine;
        save();
        return;
    }
}

void ConfigStore::removeMachine(const std::string& id) {
    std::erase_if(config.machines, [&](const Machine& m) { return m.id == id; });
    std::erase_if(config.pinnedProjects, [&](const PinnedProject& p) { return p.machineId == id; });
    save();
}

void ConfigStore::addPinnedProject(const PinnedProject& project) {
    for (const auto& p : config.pinnedProjects)
        if (p.id == project.id) return;
    config.pinnedProjects.push_back(project);
    save();
}

std::vector<std::string> ConfigStore::resolvedScanPaths(const Machine& machine) const {
    if (machine.type == MachineType::ssh) return machine.projectPaths({config.projectsBasePath});
    auto bases = Config::cleanFolders(config.projectFolders.value_or(std::vector<std::string>{}));
    if (bases.empty()) bases = {config.projectsBasePath};
    const std::string home = brek::paths::home().string();
    std::vector<std::string> out;
    for (auto path : machine.projectPaths(bases)) {
        if (path == "~")
            path = home;
        else if (path.starts_with("~/"))
            path = home + path.substr(1);
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    return out;
}

void ConfigStore::setShortcut(ShortcutGesture gesture, std::optional<int> keyCode) {
    static constexpr const char* kNames[] = {"command", "talkBrek", "talkScreen", "mute"};
    if (gesture == ShortcutGesture::dictate) {
        config.dictateHoldKey = keyCode.value_or(0);
    } else {
        auto& map = config.shortcuts.emplace(config.shortcuts.value_or(std::map<std::string, std::string>{}));
        map[kNames[static_cast<int>(gesture)]] = keyCode ? std::to_string(*keyCode) : "off";
    }
    save();
    emit shortcutsChanged();
}

void ConfigStore::setAppShortcut(AppAction action, std::optional<std::string> combo) {
    static constexpr const char* kNames[] = {"commandBar", "manager",     "showChat", "dashboard", "messages",
                                             "sidebar",    "newTerminal", "find",     "closePane"};
    auto& map = config.shortcuts.emplace(config.shortcuts.value_or(std::map<std::string, std::string>{}));
    map[kNames[static_cast<int>(action)]] = combo ? *combo : "off";
    save();
    emit shortcutsChanged();
}

void ConfigStore::setSendHotkey(bool on, const std::string& combo) {
    config.sendHotkeyOn = on;
    config.sendHotkey = combo;
    save();
    emit shortcutsChanged();
}

const std::map<std::string, std::string>& ConfigStore::defaultFleetAliases() {
    static const std::map<std::string, std::string> aliases = {{"mac-studio", "MacBook Air"}};
    return aliases;
}

std::string ConfigStore::encoded(const Config& config) { return ConfigCodec::serialize(ConfigCodec::encode(config)); }

Dict ConfigStore::loadDefaults(const fs::path& resourcesDir) {
    if (!resourcesDir.empty()) {
        auto shipped = ConfigLayers::readObject(resourcesDir / "defaults" / "config.default.json");
        if (shipped) return std::move(*shipped);
    }
    return ConfigCodec::encode(Config::builtInDefault());
}

bool ConfigStore::mintMachineUUIDs(Config& config) {
    bool made = false;
    for (auto& m : config.machines) {
        const auto b = m.machineUUID.find_first_not_of(" \t");
        if (b != std::string::npos) continue;
        m.machineUUID = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
        made = true;
    }
    return made;
}

void ConfigStore::writeBackMinted(const Config& config, const fs::path& mainFile) {
    const std::string bytes = encoded(config);
    std::error_code ec;
    if (fs::exists(mainFile, ec)) {
        const fs::path bak = mainFile.string() + ".bak";
        fs::remove(bak, ec);
        fs::copy_file(mainFile, bak, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            BrekLog::writeSystem(q("ConfigStore: failed to write minted machine ids: " + ec.message()));
            return;
        }
        fs::permissions(bak, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    if (auto r = brek::paths::write_atomic(mainFile, bytes, 0600); !r)
        BrekLog::writeSystem(q("ConfigStore: failed to write minted machine ids: " + r.error().message));
}

std::optional<Dict> ConfigStore::configOnDisk() const {
    const auto merged = objectOrNone(m_configURL);
    const auto user = m_userFileUsable ? objectOrNone(m_layers.user) : std::nullopt;
    if (!merged && !user) return std::nullopt;
    Dict lastUser;
    {
        std::lock_guard lock(m_userLock);
        lastUser = m_lastUserWrittenValue;
    }
    return ConfigLayers::diskView(merged, user, lastUser, m_defaults);
}

double ConfigStore::clampZoom(double raw) {
    if (!(raw > 0)) return 1.0;
    return std::clamp(raw, 0.8, 1.5);
}

double ConfigStore::zoom() { return clampZoom(UserDefaults::value("brekZoom", 0.0).toDouble()); }
