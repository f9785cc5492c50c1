#pragma once
// The application's whole configuration as one value record. Its JSON form is
// config.json; the core reads the same file by key (machines, mcpHttpPort,
// pagesServe), so the key names and JSON types here are shared with it and
// must not change. No Qt: the core-side contract test compiles this file too.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class MachineType { local, ssh };

enum class TransportKind { loopback, thunderbolt, lan, wifi, tailscale, wan, bonjour };

struct Transport {
    TransportKind kind = TransportKind::lan;
    std::string host;
    int64_t port = 0;
    int64_t prefBias = 0;
    bool operator==(const Transport&) const = default;
};

struct PortForward {
    std::string id;
    int64_t localPort = 0;
    int64_t remotePort = 0;
    std::optional<std::string> description;
    bool operator==(const PortForward&) const = default;
};

struct Machine {
    std::string id;
    std::string label;
    MachineType type = MachineType::local;
    std::string color;
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<int64_t> port;
    std::optional<std::string> identityFile;
    std::optional<std::string> hostKeyAlias;
    std::optional<std::string> projectsBasePath;
    std::optional<std::vector<std::string>> scanPaths;
    std::optional<std::vector<PortForward>> portForwards;
    std::optional<std::vector<std::string>> alternateHosts;
    std::optional<std::vector<Transport>> transports;
    std::string machineUUID;
    std::optional<bool> serveAgents;
    bool operator==(const Machine&) const = default;

    // The machine's own projectsBasePath then its scanPaths, trimmed, empty and
    // repeated entries dropped; defaultBases when nothing remains.
    std::vector<std::string> projectPaths(const std::vector<std::string>& defaultBases) const;
};

struct PinnedProject {
    std::string id;
    std::string name;
    std::string machineId;
    std::string path;
    bool operator==(const PinnedProject&) const = default;
};

enum class KeyBindingAction {
    splitVertical,
    splitHorizontal,
    closePane,
    nextPane,
    prevPane,
    toggleSearch,
    newTab,
    newWindow,
    closeSession,
    zoomIn,
    zoomOut,
    zoomReset,
    toggleVoice,
};

struct KeyBinding {
    std::string id;
    std::string key;
    std::vector<std::string> modifiers;
    KeyBindingAction action = KeyBindingAction::splitVertical;
    bool operator==(const KeyBinding&) const = default;
};

struct Config {
    std::vector<Machine> machines;
    std::vector<PinnedProject> pinnedProjects;
    std::string projectsBasePath;
    std::optional<std::vector<std::string>> projectFolders;
    std::optional<std::string> voiceMode;
    std::optional<std::string> upstashHost;
    std::optional<std::string> upstashPassword;
    std::string fontFamily;
    double fontSize = 0;
    std::string cursorStyle;
    bool cursorBlink = true;
    std::optional<std::string> selectedTheme;
    std::vector<KeyBinding> keyBindings;
    std::optional<std::string> azureOpenAIEndpoint;
    std::optional<std::string> azureOpenAIKey;
    std::optional<std::string> azureOpenAIModel;
    std::optional<std::string> azureOpenAIVersion;
    std::optional<std::string> azureTranscribeEndpoint;
    std::optional<std::string> azureTranscribeKey;
    std::optional<std::string> sttProvider;
    std::optional<std::string> deepgramApiKey;
    std::optional<std::string> sttModel;
    std::optional<std::string> ttsModel;
    std::optional<std::string> ttsProvider;
    std::optional<std::string> azureTtsVoice;
    std::optional<std::string> azureTtsInstructions;
    std::optional<std::string> elevenlabsApiKey;
    std::optional<std::string> elevenlabsVoiceId;
    std::optional<std::string> elevenlabsModel;
    std::optional<std::string> openaiApiKey;
    std::optional<std::string> openaiTtsVoice;
    std::optional<std::string> openaiTtsModel;
    std::optional<std::string> openaiTtsInstructions;
    std::optional<bool> localVoiceEnabled;
    std::optional<std::string> localVoiceName;
    std::optional<std::string> tembraVoice;
    std::optional<std::string> tembraStore;
    std::optional<std::string> tembraPick;
    std::optional<std::string> languageSpeak;
    std::optional<std::string> languageAnswer;
    std::optional<bool> showChangesButton;
    std::optional<bool> operatorEnabled;
    std::optional<std::string> whatsappPhoneId;
    std::optional<std::string> whatsappAccessToken;
    std::optional<std::string> whatsappVerifyToken;
    std::optional<std::string> telegramBotToken;
    std::optional<std::string> mcpBearerToken;
    std::optional<int64_t> mcpHttpPort;
    std::optional<int64_t> meshPort;
    std::optional<bool> clipboardSync;
    std::optional<std::vector<std::string>> mcpRegisteredMachineIds;
    std::optional<bool> voiceModeEnabled;
    std::optional<bool> voiceAutoAnswerWhenIdle;
    std::optional<bool> voiceListenAfterNotification;
    std::optional<bool> voiceLivePartials;
    std::optional<bool> voicePunctuation;
    std::optional<bool> voiceSpeechGate;
    std::optional<bool> voiceThanksRule;
    std::optional<int64_t> voiceStartNeuralWaitSeconds;
    std::optional<std::string> voiceSttBackup;
    std::optional<std::string> voiceSttPrimary;
    std::optional<bool> macCommandsEnabled;
    std::optional<bool> pagesServe;
    std::optional<std::vector<std::string>> thingsToTryDone;
    std::optional<bool> thingsToTryHidden;
    std::optional<std::map<std::string, std::string>> shortcuts;
    std::optional<bool> sendHotkeyOn;
    std::optional<bool> saveHotkeyAskedAccess;
    std::optional<bool> askBrekKeysOn;
    std::optional<std::string> sendHotkey;
    std::optional<int64_t> dictateHoldKey;
    std::optional<std::string> voicePillDock;

    bool operator==(const Config&) const = default;

    // The record before any file is read: one local machine, the nine built-in
    // key bindings, the required defaults and no optional value.
    static Config builtInDefault();
    static std::vector<KeyBinding> builtInKeyBindings();

    // Trimmed, blanks dropped, first appearance kept (exact comparison).
    static std::vector<std::string> cleanFolders(const std::vector<std::string>& folders);
    // Sets projectFolders (and projectsBasePath to its first entry); an empty
    // cleaned list keeps projectsBasePath and makes it the only folder. Does not save.
    void setProjectFolders(const std::vector<std::string>& folders);

    // What the readers of an absent key use.
    int64_t mcpHttpPortOr() const { return mcpHttpPort.value_or(54322); }
    int64_t meshPortOr() const { return meshPort.value_or(54323); }
    int64_t voiceStartNeuralWaitSecondsOr() const;
};

// The ten keys that hold secrets: never in the user file, never logged.
const std::vector<std::string>& configSecretKeys();

namespace ConfigCodec {

// Strict decoding: a missing or mistyped required key, a mistyped optional
// key, or an unlisted key-binding action or transport kind fails the whole
// record, naming the key.
brek::Result<Config> decode(const nlohmann::json& object);

// Lenient decoding for files a person may have damaged: every top-level key
// that cannot be read keeps the value of `base`; the keys dropped are named in
// `dropped` (in key order). Fails only when `object` is not a JSON object.
brek::Result<Config> decodeLenient(const nlohmann::json& object, const Config& base, std::vector<std::string>& dropped);

// Required keys always, optional keys only with a value; never null.
nlohmann::json encode(const Config& config);

// Whether the record has a field of this top-level key.
bool isRecordKey(const std::string& key);

// Indented JSON with the object keys sorted, ending in a line feed.
std::string serialize(const nlohmann::json& object);

const char* machineTypeName(MachineType type);
MachineType machineTypeFromText(const std::string& text);
const char* actionName(KeyBindingAction action);
std::optional<KeyBindingAction> actionFromText(const std::string& text);
const char* transportKindName(TransportKind kind);
std::optional<TransportKind> transportKindFromText(const std::string& text);

}  // namespace ConfigCodec
