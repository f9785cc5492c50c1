#include "Config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

using nlohmann::json;

namespace {

// One list of the record's keys serves decoding and encoding, so the two can
// never disagree about a name.
template <typename C, typename V>
void visitConfig(C& c, V& v) {
    v("machines", c.machines);
    v("pinnedProjects", c.pinnedProjects);
    v("projectsBasePath", c.projectsBasePath);
    v("projectFolders", c.projectFolders);
    v("voiceMode", c.voiceMode);
    v("upstashHost", c.upstashHost);
    v("upstashPassword", c.upstashPassword);
    v("fontFamily", c.fontFamily);
    v("fontSize", c.fontSize);
    v("cursorStyle", c.cursorStyle);
    v("cursorBlink", c.cursorBlink);
    v("selectedTheme", c.selectedTheme);
    v("keyBindings", c.keyBindings);
    v("azureOpenAIEndpoint", c.azureOpenAIEndpoint);
    v("azureOpenAIKey", c.azureOpenAIKey);
    v("azureOpenAIModel", c.azureOpenAIModel);
    v("azureOpenAIVersion", c.azureOpenAIVersion);
    v("azureTranscribeEndpoint", c.azureTranscribeEndpoint);
    v("azureTranscribeKey", c.azureTranscribeKey);
    v("sttProvider", c.sttProvider);
    v("deepgramApiKey", c.deepgramApiKey);
    v("sttModel", c.sttModel);
    v("ttsModel", c.ttsModel);
    v("ttsProvider", c.ttsProvider);
    v("azureTtsVoice", c.azureTtsVoice);
    v("azureTtsInstructions", c.azureTtsInstructions);
    v("elevenlabsApiKey", c.elevenlabsApiKey);
    v("elevenlabsVoiceId", c.elevenlabsVoiceId);
    v("elevenlabsModel", c.elevenlabsModel);
    v("openaiApiKey", c.openaiApiKey);
    v("openaiTtsVoice", c.openaiTtsVoice);
    v("openaiTtsModel", c.openaiTtsModel);
    v("openaiTtsInstructions", c.openaiTtsInstructions);
    v("localVoiceEnabled", c.localVoiceEnabled);
    v("localVoiceName", c.localVoiceName);
    v("tembraVoice", c.tembraVoice);
    v("tembraStore", c.tembraStore);
    v("tembraPick", c.tembraPick);
    v("languageSpeak", c.languageSpeak);
    v("languageAnswer", c.languageAnswer);
    v("showChangesButton", c.showChangesButton);
    v("operatorEnabled", c.operatorEnabled);
    v("whatsappPhoneId", c.whatsappPhoneId);
    v("whatsappAccessToken", c.whatsappAccessToken);
    v("whatsappVerifyToken", c.whatsappVerifyToken);
    v("telegramBotToken", c.telegramBotToken);
    v("mcpBearerToken", c.mcpBearerToken);
    v("mcpHttpPort", c.mcpHttpPort);
    v("meshPort", c.meshPort);
    v("clipboardSync", c.clipboardSync);
    v("mcpRegisteredMachineIds", c.mcpRegisteredMachineIds);
    v("voiceModeEnabled", c.voiceModeEnabled);
    v("voiceAutoAnswerWhenIdle", c.voiceAutoAnswerWhenIdle);
    v("voiceListenAfterNotification", c.voiceListenAfterNotification);
    v("voiceLivePartials", c.voiceLivePartials);
    v("voicePunctuation", c.voicePunctuation);
    v("voiceSpeechGate", c.voiceSpeechGate);
    v("voiceThanksRule", c.voiceThanksRule);
    v("voiceStartNeuralWaitSeconds", c.voiceStartNeuralWaitSeconds);
    v("voiceSttBackup", c.voiceSttBackup);
    v("voiceSttPrimary", c.voiceSttPrimary);
    v("macCommandsEnabled", c.macCommandsEnabled);
    v("pagesServe", c.pagesServe);
    v("thingsToTryDone", c.thingsToTryDone);
    v("thingsToTryHidden", c.thingsToTryHidden);
    v("shortcuts", c.shortcuts);
    v("sendHotkeyOn", c.sendHotkeyOn);
    v("saveHotkeyAskedAccess", c.saveHotkeyAskedAccess);
    v("askBrekKeysOn", c.askBrekKeysOn);
    v("sendHotkey", c.sendHotkey);
    v("dictateHoldKey", c.dictateHoldKey);
    v("voicePillDock", c.voicePillDock);
}

template <typename M, typename V>
void visitMachine(M& m, V& v) {
    v("id", m.id);
    v("label", m.label);
    v("type", m.type);
    v("color", m.color);
    v("host", m.host);
    v("user", m.user);
    v("port", m.port);
    v("identityFile", m.identityFile);
    v("hostKeyAlias", m.hostKeyAlias);
    v("projectsBasePath", m.projectsBasePath);
    v("scanPaths", m.scanPaths);
    v("portForwards", m.portForwards);
    v("alternateHosts", m.alternateHosts);
    v("transports", m.transports);
    v.machineUUID(m.machineUUID);
    v("serveAgents", m.serveAgents);
}

template <typename T, typename V>
void visitTransport(T& t, V& v) {
    v("kind", t.kind);
    v("host", t.host);
    v("port", t.port);
    v("prefBias", t.prefBias);
}

template <typename P, typename V>
void visitPortForward(P& p, V& v) {
    v("id", p.id);
    v("localPort", p.localPort);
    v("remotePort", p.remotePort);
    v("description", p.description);
}

template <typename P, typename V>
void visitPinned(P& p, V& v) {
    v("id", p.id);
    v("name", p.name);
    v("machineId", p.machineId);
    v("path", p.path);
}

template <typename K, typename V>
void visitBinding(K& k, V& v) {
    v("id", k.id);
    v("key", k.key);
    v("modifiers", k.modifiers);
    v("action", k.action);
}

constexpr std::array<const char*, 13> kActionNames = {
    "splitVertical", "splitHorizontal", "closePane", "nextPane", "prevPane", "toggleSearch", "newTab",
    "newWindow",     "closeSession",    "zoomIn",    "zoomOut",  "zoomReset", "toggleVoice"};
constexpr std::array<const char*, 7> kTransportNames = {"loopback", "thunderbolt", "lan", "wifi",
                                                        "tailscale", "wan", "bonjour"};

// Reads one JSON value into one field; an empty text means success, else why not.
std::string read(const json& j, std::string& out) {
    if (!j.is_string()) return "expected text";
    out = j.get<std::string>();
    return {};
}
std::string read(const json& j, double& out) {
    if (!j.is_number()) return "expected a number";
    out = j.get<double>();
    return {};
}
std::string read(const json& j, bool& out) {
    if (!j.is_boolean()) return "expected true or false";
    out = j.get<bool>();
    return {};
}
std::string read(const json& j, int64_t& out) {
    if (j.is_number_integer()) {
        if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX)) return "integer out of range";
        out = j.get<int64_t>();
        return {};
    }
    // A whole number written with a fraction part (8080.0) is still a whole number.
    if (j.is_number_float()) {
        const double d = j.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) {
            out = static_cast<int64_t>(d);
            return {};
        }
    }
    return "expected an integer";
}
std::string read(const json& j, MachineType& out) {
    if (!j.is_string()) return "expected text";
    out = ConfigCodec::machineTypeFromText(j.get<std::string>());
    return {};
}
std::string read(const json& j, KeyBindingAction& out) {
    if (!j.is_string()) return "expected text";
    auto a = ConfigCodec::actionFromText(j.get<std::string>());
    if (!a) return "unknown action \"" + j.get<std::string>() + "\"";
    out = *a;
    return {};
}
std::string read(const json& j, TransportKind& out) {
    if (!j.is_string()) return "expected text";
    auto k = ConfigCodec::transportKindFromText(j.get<std::string>());
    if (!k) return "unknown transport kind \"" + j.get<std::string>() + "\"";
    out = *k;
    return {};
}
std::string read(const json& j, std::map<std::string, std::string>& out) {
    if (!j.is_object()) return "expected an object";
    std::map<std::string, std::string> m;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it->is_string()) return "member \"" + it.key() + "\": expected text";
        m[it.key()] = it->get<std::string>();
    }
    out = std::move(m);
    return {};
}
std::string read(const json& j, Machine& out);
std::string read(const json& j, Transport& out);
std::string read(const json& j, PortForward& out);
std::string read(const json& j, PinnedProject& out);
std::string read(const json& j, KeyBinding& out);

template <typename T>
std::string read(const json& j, std::vector<T>& out) {
    if (!j.is_array()) return "expected a list";
    std::vector<T> v;
    v.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
        T item{};
        if (auto why = read(j[i], item); !why.empty()) return "item " + std::to_string(i) + ": " + why;
        v.push_back(std::move(item));
    }
    out = std::move(v);
    return {};
}

// Decodes the members of one object. Strict: the first failure is kept and
// the rest skipped. Lenient (top level only): each failing key is noted and
// keeps the field's current value.
class Decoder {
public:
    Decoder(const json& object, bool lenient) : m_obj(object), m_lenient(lenient) {}

    template <typename T>
    void operator()(const char* key, T& field) {
        if (!m_lenient && !m_error.empty()) return;
        auto it = m_obj.find(key);
        if (it == m_obj.end() || it->is_null()) return fault(key, "missing");
        T value{};
        if (auto why = read(*it, value); !why.empty()) return fault(key, why);
        field = std::move(value);
    }

    template <typename T>
    void operator()(const char* key, std::optional<T>& field) {
        if (!m_lenient && !m_error.empty()) return;
        auto it = m_obj.find(key);
        if (it == m_obj.end() || it->is_null()) {
            field.reset();
            return;
        }
        T value{};
        if (auto why = read(*it, value); !why.empty()) return fault(key, why);
        field = std::move(value);
    }

    // Absent or null reads as the empty text; the store mints one at load.
    void machineUUID(std::string& field) {
        auto it = m_obj.find("machineUUID");
        if (it == m_obj.end() || it->is_null()) {
            field.clear();
            return;
        }
        (*this)("machineUUID", field);
    }

    const std::string& error() const { return m_error; }
    const std::vector<std::string>& dropped() const { return m_dropped; }

private:
    void fault(const char* key, const std::string& why) {
        if (m_error.empty()) m_error = std::string("\"") + key + "\": " + why;
        m_dropped.emplace_back(key);
    }

    const json& m_obj;
    bool m_lenient;
    std::string m_error;
    std::vector<std::string> m_dropped;
};

template <typename T, typename Visit>
std::string readRecord(const json& j, T& out, Visit visit) {
    if (!j.is_object()) return "expected an object";
    T value{};
    Decoder d(j, false);
    visit(value, d);
    if (!d.error().empty()) return d.error();
    out = std::move(value);
    return {};
}

std::string read(const json& j, Machine& out) {
    return readRecord(j, out, [](Machine& m, Decoder& d) { visitMachine(m, d); });
}
std::string read(const json& j, Transport& out) {
    return readRecord(j, out, [](Transport& t, Decoder& d) { visitTransport(t, d); });
}
std::string read(const json& j, PortForward& out) {
    return readRecord(j, out, [](PortForward& p, Decoder& d) { visitPortForward(p, d); });
}
std::string read(const json& j, PinnedProject& out) {
    return readRecord(j, out, [](PinnedProject& p, Decoder& d) { visitPinned(p, d); });
}
std::string read(const json& j, KeyBinding& out) {
    return readRecord(j, out, [](KeyBinding& k, Decoder& d) { visitBinding(k, d); });
}

json write(const std::string& v) { return v; }
json write(double v) { return v; }
json write(bool v) { return v; }
json write(int64_t v) { return v; }
json write(MachineType v) { return ConfigCodec::machineTypeName(v); }
json write(KeyBindingAction v) { return ConfigCodec::actionName(v); }
json write(TransportKind v) { return ConfigCodec::transportKindName(v); }
json write(const std::map<std::string, std::string>& v) {
    json o = json::object();
    for (const auto& [k, s] : v) o[k] = s;
    return o;
}
json write(const Machine& m);
json write(const Transport& t);
json write(const PortForward& p);
json write(const PinnedProject& p);
json write(const KeyBinding& k);
template <typename T>
json write(const std::vector<T>& v) {
    json a = json::array();
    for (const auto& item : v) a.push_back(write(item));
    return a;
}

class Encoder {
public:
    template <typename T>
    void operator()(const char* key, const T& field) {
        m_obj[key] = write(field);
    }
    template <typename T>
    void operator()(const char* key, const std::optional<T>& field) {
        if (field) m_obj[key] = write(*field);
    }
    void machineUUID(const std::string& field) { m_obj["machineUUID"] = field; }
    json take() { return std::move(m_obj); }

private:
    json m_obj = json::object();
};

template <typename T, typename Visit>
json writeRecord(const T& value, Visit visit) {
    Encoder e;
    visit(value, e);
    return e.take();
}

json write(const Machine& m) {
    return writeRecord(m, [](const Machine& v, Encoder& e) { visitMachine(v, e); });
}
json write(const Transport& t) {
    return writeRecord(t, [](const Transport& v, Encoder& e) { visitTransport(v, e); });
}
json write(const PortForward& p) {
    return writeRecord(p, [](const PortForward& v, Encoder& e) { visitPortForward(v, e); });
}
json write(const PinnedProject& p) {
    return writeRecord(p, [](const PinnedProject& v, Encoder& e) { visitPinned(v, e); });
}
json write(const KeyBinding& k) {
    return writeRecord(k, [](const KeyBinding& v, Encoder& e) { visitBinding(v, e); });
}

struct KeyNames {
    std::vector<std::string> keys;
    template <typename T>
    void operator()(const char* k, const T&) {
        keys.emplace_back(k);
    }
};

std::string trimmed(const std::string& s, bool lineBreaksToo = true) {
    auto blank = [&](char c) {
        return c == ' ' || c == '\t' || (lineBreaksToo && (c == '\n' || c == '\r' || c == '\v' || c == '\f'));
    };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

std::vector<std::string> Machine::projectPaths(const std::vector<std::string>& defaultBases) const {
    std::vector<std::string> raw;
    if (projectsBasePath) raw.push_back(*projectsBasePath);
    if (scanPaths) raw.insert(raw.end(), scanPaths->begin(), scanPaths->end());
    auto cleaned = Config::cleanFolders(raw);
    return cleaned.empty() ? defaultBases : cleaned;
}

std::vector<KeyBinding> Config::builtInKeyBindings() {
    using A = KeyBindingAction;
    return {
        {"split-v", "d", {"cmd"}, A::splitVertical},   {"split-h", "d", {"cmd", "shift"}, A::splitHorizontal},
        {"close-pane", "w", {"cmd"}, A::closePane},    {"search", "f", {"cmd"}, A::toggleSearch},
        {"new-tab", "t", {"cmd"}, A::newTab},          {"new-window", "n", {"cmd"}, A::newWindow},
        {"zoom-in", "=", {"cmd"}, A::zoomIn},          {"zoom-out", "-", {"cmd"}, A::zoomOut},
        {"zoom-reset", "0", {"cmd"}, A::zoomReset},
    };
}

Config Config::builtInDefault() {
    Config c;
    Machine local;
    local.id = "local";
    local.label = "Local";
    local.type = MachineType::local;
    local.color = "#00FF88";
    c.machines.push_back(local);
    c.projectsBasePath = "~/projects";
    c.fontFamily = "SF Mono";
    c.fontSize = 15.0;
    c.cursorStyle = "block";
    c.cursorBlink = true;
    c.keyBindings = builtInKeyBindings();
    return c;
}

std::vector<std::string> Config::cleanFolders(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders) {
        auto t = trimmed(f);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

void Config::setProjectFolders(const std::vector<std::string>& folders) {
    auto cleaned = cleanFolders(folders);
    if (cleaned.empty()) {
        projectFolders = std::vector<std::string>{projectsBasePath};
        return;
    }
    projectsBasePath = cleaned.front();
    projectFolders = std::move(cleaned);
}

int64_t Config::voiceStartNeuralWaitSecondsOr() const {
    return std::max<int64_t>(0, voiceStartNeuralWaitSeconds.value_or(20));
}

const std::vector<std::string>& configSecretKeys() {
    static const std::vector<std::string> keys = {
        "upstashPassword", "azureOpenAIKey",      "azureTranscribeKey",  "deepgramApiKey",   "elevenlabsApiKey",
        "openaiApiKey",    "whatsappAccessToken", "whatsappVerifyToken", "telegramBotToken", "mcpBearerToken"};
    return keys;
}

namespace ConfigCodec {

brek::Result<Config> decode(const json& object) {
    if (!object.is_object()) return brek::fail("the configuration is not a JSON object");
    Config c;
    Decoder d(object, false);
    visitConfig(c, d);
    if (!d.error().empty()) return brek::fail("cannot decode " + d.error());
    return c;
}

brek::Result<Config> decodeLenient(const json& object, const Config& base, std::vector<std::string>& dropped) {
    if (!object.is_object()) return brek::fail("the configuration is not a JSON object");
    Config c = base;
    Decoder d(object, true);
    visitConfig(c, d);
    dropped = d.dropped();
    std::sort(dropped.begin(), dropped.end());
    return c;
}

json encode(const Config& config) {
    Encoder e;
    visitConfig(config, e);
    return e.take();
}

bool isRecordKey(const std::string& key) {
    static const std::vector<std::string> keys = [] {
        KeyNames names;
        const Config c;
        visitConfig(c, names);
        return names.keys;
    }();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string serialize(const json& object) {
    // nlohmann keeps object members in a sorted map, so dump() writes the keys
    // sorted and the same dictionary always gives the same bytes.
    // Text that is not valid UTF-8 (a key pasted from elsewhere) is written
    // with replacement characters rather than failing the whole save.
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

const char* machineTypeName(MachineType type) { return type == MachineType::ssh ? "ssh" : "local"; }

MachineType machineTypeFromText(const std::string& text) {
    return (text == "ssh" || text == "tailscaleSsh") ? MachineType::ssh : MachineType::local;
}

const char* actionName(KeyBindingAction action) { return kActionNames[static_cast<size_t>(action)]; }

std::optional<KeyBindingAction> actionFromText(const std::string& text) {
    for (size_t i = 0; i < kActionNames.size(); ++i)
        if (text == kActionNames[i]) return static_cast<KeyBindingAction>(i);
    return std::nullopt;
}

const char* transportKindName(TransportKind kind) { return kTransportNames[static_cast<size_t>(kind)]; }

std::optional<TransportKind> transportKindFromText(const std::string& text) {
    for (size_t i = 0; i < kTransportNames.size(); ++i)
        if (text == kTransportNames[i]) return static_cast<TransportKind>(i);
    return std::nullopt;
}

}  // namespace ConfigCodec
