// The store's members that decide which speech services are used, where
// provider keys come from when config.json lacks them, the one-time moves of
// stored engine choices, and which changes wait for a restart.

#include "BrekLog.h"
#include "ConfigStore.h"
#include "UserDefaults.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::string envValue(const char* name, bool* present = nullptr) {
    const char* v = std::getenv(name);
    if (present) *present = v != nullptr;
    return v ? std::string(v) : std::string();
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

std::mutex& replyVoiceLock() {
    static std::mutex m;
    return m;
}
std::string s_lastReplyVoiceJSON;
ConfigStore::ReplyVoiceSink s_replyVoiceSink;

// The Agents page look as read the first time it is asked for in this process.
bool phoneLookAtStart() {
    static const bool enabled = UserDefaults::flag("BrekDashboardPhoneLook");
    return enabled;
}

}  // namespace

ConfigStore::Dotenv ConfigStore::parseDotenv(const std::string& text) {
    Dotenv out;
    std::istringstream in(text);
    std::string line;
    auto trimSet = [](std::string s, const char* set) {
        const auto b = s.find_first_not_of(set);
        if (b == std::string::npos) return std::string();
        return s.substr(b, s.find_last_not_of(set) - b + 1);
    };
    while (std::getline(in, line)) {
        // A file saved with CR LF line ends must not put a CR into every value.
        line = trimSet(line, " \t\r");
        if (line.empty() || line[0] == '#') continue;
        // "export NAME=value" is how a shell file sets the same variable.
        if (line.starts_with("export ") || line.starts_with("export\t")) line = trimSet(line.substr(7), " \t");
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) continue;
        const std::string name = trimSet(line.substr(0, eq), " \t");
        const std::string value = trimSet(trimSet(line.substr(eq + 1), " \t"), "\"'");
        if (name.empty()) continue;
        out[name] = value;
    }
    return out;
}

ConfigStore::Dotenv ConfigStore::loadDotenv() const {
    std::ifstream in(m_where.dotenvFile, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseDotenv(text.str());
}

std::optional<std::string> ConfigStore::applyEnvFallback(const std::string& name, const Dotenv& dotenv) {
    if (auto it = dotenv.find(name); it != dotenv.end() && !it->second.empty()) return it->second;
    if (auto v = envValue(name.c_str()); !v.empty()) return v;
    return std::nullopt;
}

bool ConfigStore::hasElevenLabsKey() const {
    return nonEmpty(config.elevenlabsApiKey) || !envValue("ELEVENLABS_API_KEY").empty();
}

std::string ConfigStore::bridgeElevenLabsKey() const {
    if (nonEmpty(config.elevenlabsApiKey)) return *config.elevenlabsApiKey;
    return envValue("ELEVENLABS_API_KEY");
}

std::string ConfigStore::effectiveReplyVoice() const {
    const auto& tts = config.ttsProvider;
    if (!tts) return "tembra";
    if (*tts == "tembra" || *tts == "openai") return *tts;
    if (*tts == "elevenlabs" && hasElevenLabsKey()) return *tts;
    return "tembra";
}

bool ConfigStore::qualifiesForSystemAnalyzer(int osMajor, const std::string& cpuBrand) {
    if (osMajor < 27) return false;
    const auto at = cpuBrand.find("Apple M");
    if (at == std::string::npos) return false;
    size_t i = at + 7;
    int generation = 0;
    bool digits = false;
    while (i < cpuBrand.size() && cpuBrand[i] >= '0' && cpuBrand[i] <= '9' && generation < 1000) {
        generation = generation * 10 + (cpuBrand[i++] - '0');
        digits = true;
    }
    return digits && generation > 2;
}

std::string ConfigStore::effectiveSttProvider() const {
    const auto& stt = config.sttProvider;
    // Linux has no system speech analyser: the platform reports no version.
    if (stt == "apple" && qualifiesForSystemAnalyzer(0, {})) return "apple";
    if (stt == "elevenlabs" && hasElevenLabsKey()) return "elevenlabs";
    if (stt == "deepgram" && nonEmpty(config.deepgramApiKey)) return "deepgram";
    return "neural";
}

void ConfigStore::setReplyVoiceSink(ReplyVoiceSink sink) {
    std::lock_guard lock(replyVoiceLock());
    s_replyVoiceSink = std::move(sink);
    s_lastReplyVoiceJSON.clear();
}

void ConfigStore::pushReplyVoice() {
    ConfigLayers::Dict choice = ConfigLayers::Dict::object();
    choice["stored"] = config.ttsProvider ? ConfigLayers::Dict(*config.ttsProvider) : ConfigLayers::Dict();
    choice["elevenLabsKey"] = bridgeElevenLabsKey();
    choice["elevenLabsVoice"] =
        config.elevenlabsVoiceId ? ConfigLayers::Dict(*config.elevenlabsVoiceId) : ConfigLayers::Dict();
    const std::string text = choice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    int answer = 0;
    {
        std::lock_guard lock(replyVoiceLock());
        // Until the bridge runs there is nobody to tell; its first save after
        // start hands the choice over.
        if (!s_replyVoiceSink || text == s_lastReplyVoiceJSON) return;
        s_lastReplyVoiceJSON = text;
        answer = s_replyVoiceSink(text);
    }
    if (answer == 1)
        BrekLog::writeLine("voice-tts", QString::fromStdString("reply voice is now " + effectiveReplyVoice() + " (stored " +
                                                               config.ttsProvider.value_or("none") +
                                                               "); the next reply speaks with it"));
}

void ConfigStore::reloadVoiceProviders() {
    auto disk = configOnDisk();
    if (!disk) return;
    auto decoded = ConfigCodec::decode(*disk);
    if (!decoded) return;
    config.ttsProvider = decoded->ttsProvider;
    config.localVoiceEnabled = decoded->localVoiceEnabled;
    config.localVoiceName = decoded->localVoiceName;
    config.tembraVoice = decoded->tembraVoice;
    config.tembraStore = decoded->tembraStore;
    config.tembraPick = decoded->tembraPick;
    config.languageSpeak = decoded->languageSpeak;
    config.languageAnswer = decoded->languageAnswer;
    tembraSetHere = false;
    if (nonEmpty(decoded->sttProvider)) {
        config.sttProvider = decoded->sttProvider;
        return;
    }
    const Dotenv dotenv = loadDotenv();
    if (auto it = dotenv.find("STT_PROVIDER"); it != dotenv.end()) {
        config.sttProvider = it->second;
        return;
    }
    bool present = false;
    const std::string env = envValue("STT_PROVIDER", &present);
    config.sttProvider = present ? std::optional<std::string>(env) : std::nullopt;
}

void ConfigStore::adoptTembraFromDisk() {
    auto disk = configOnDisk();
    if (!disk || tembraSetHere) return;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = disk->find(key);
        if (it == disk->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    config.tembraVoice = text("tembraVoice");
    config.tembraStore = text("tembraStore");
}

void ConfigStore::migrateTtsToTembra() {
    const bool done = UserDefaults::flag("brek.tts.tembraDefault");
    UserDefaults::setValue("brek.tts.tembraDefault", true);
    if (done || m_isFirstLaunch) return;
    if (config.ttsProvider && *config.ttsProvider != "elevenlabs") return;
    const std::string old = config.ttsProvider.value_or("unset");
    config.ttsProvider = "tembra";
    save();
    BrekLog::writeLine("voice-tts", QString::fromStdString("text-to-speech moved from " + old + " to tembra (one time)"));
}

void ConfigStore::migrateRetiredStt() {
    if (config.sttProvider != "qwen" && config.sttProvider != "nemotron") return;
    const std::string old = *config.sttProvider;
    config.sttProvider = "neural";
    save();
    BrekLog::writeLine("voice-stt", QString::fromStdString("speech-to-text " + old + " is retired: moved to neural"));
}

void ConfigStore::migrateSttToTembra() {
    if (UserDefaults::flag("brek.stt.tembraDefault")) return;
    UserDefaults::setValue("brek.stt.tembraDefault", true);
    if (config.sttProvider && *config.sttProvider != "apple") return;
    const std::string old = config.sttProvider.value_or("unset");
    config.sttProvider = "tembra";
    save();
    BrekLog::writeLine("voice-stt", QString::fromStdString("speech-to-text moved from " + old + " to tembra (one time)"));
}

RestartNeeded::Values ConfigStore::restartValuesNow() const {
    return {effectiveSttProvider(), effectiveReplyVoice(), bridgeElevenLabsKey(), config.elevenlabsVoiceId.value_or(""),
            phoneLookAtStart()};
}

std::vector<std::string> ConfigStore::changesWaitingForRestart() const {
    auto now = restartValuesNow();
    now.phoneLook = UserDefaults::flag("BrekDashboardPhoneLook");
    return RestartNeeded::changes(m_launchRestartValues, now);
}

namespace RestartNeeded {

std::vector<std::string> changes(const Values& launch, const Values& now) {
    std::vector<std::string> out;
    if (launch.stt != now.stt) out.emplace_back("the speech-to-text engine");
    if ((launch.stt == "elevenlabs" || now.stt == "elevenlabs") && launch.elevenLabsKey != now.elevenLabsKey)
        out.emplace_back("the ElevenLabs key");
    if (launch.phoneLook != now.phoneLook) out.emplace_back("the Agents page look");
    return out;
}

std::optional<std::string> note(const std::vector<std::string>& changes) {
    if (changes.empty()) return std::nullopt;
    std::string text;
    if (changes.size() == 1) {
        text = changes[0];
    } else {
        for (size_t i = 0; i + 1 < changes.size(); ++i) text += (i ? ", " : "") + changes[i];
        text += " and " + changes.back();
    }
    if (text.starts_with("the ")) text = "the new " + text.substr(4);
    return "Brek uses " + text + " after a restart.";
}

}  // namespace RestartNeeded
