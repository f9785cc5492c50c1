// The configuration store on real files in a private HOME: loading through the
// layers, saving in the background with the merge against the disk, damaged
// files, file modes, and the environment fallbacks.

#include "ConfigSamples.h"
#include "ConfigStore.h"
#include "UserDefaults.h"

#include "base/log.h"
#include "base/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class StoreWorld : public ::testing::Test {
protected:
    void SetUp() override {
        m_where.supportDir = m_home.data_dir();
        m_where.userFile = m_home.path() / ".brek" / "user" / "config.json";
        m_where.resourcesDir = m_home.path() / "resources";
        m_where.dotenvFile = m_home.path() / "projects" / "brek-terminal" / ".env";
        fs::create_directories(m_where.supportDir);
        for (const char* marker : {"brek.tts.tembraDefault", "brek.stt.tembraDefault", "BrekFontSFMonoOnce"})
            UserDefaults::remove(marker);
        brek::log::set_observer([this](brek::log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_logMutex);
            m_log.push_back(std::string(target) + ": " + std::string(message));
        });
    }
    void TearDown() override { brek::log::set_observer({}); }

    std::unique_ptr<ConfigStore> open() { return std::make_unique<ConfigStore>(m_where); }

    fs::path mainFile() const { return m_where.supportDir / "config.json"; }
    static void writeText(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string readText(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static json readJson(const fs::path& p) { return json::parse(readText(p)); }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    void shipDefaults(const json& defaults) {
        writeText(m_where.resourcesDir / "defaults" / "config.default.json", defaults.dump());
    }
    size_t logged(const std::string& needle) {
        std::lock_guard lock(m_logMutex);
        size_t n = 0;
        for (const auto& line : m_log) n += line.find(needle) != std::string::npos;
        return n;
    }
    bool logMentions(const std::string& needle) { return logged(needle) > 0; }

    brek::testing::TempHome m_home;
    ConfigStore::Locations m_where;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

}  // namespace

TEST_F(StoreWorld, FirstLaunchWritesNothingUntilTheFirstSave) {
    auto store = open();
    EXPECT_TRUE(store->isFirstLaunch());
    ASSERT_EQ(store->config.machines.size(), 1u);
    const std::string uuid = store->config.machines[0].machineUUID;
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(QString::fromStdString(uuid).toLower().toStdString(), uuid);
    store->waitForSaves();
    EXPECT_FALSE(fs::exists(mainFile()));

    store->config.fontSize = 18;
    store->config.openaiApiKey = "sk-secret-value";
    store->save();
    store->waitForSaves();
    EXPECT_EQ(mode(mainFile()), 0600u);
    EXPECT_EQ(mode(m_where.supportDir), 0700u);
    const json main = readJson(mainFile());
    EXPECT_EQ(main["openaiApiKey"], "sk-secret-value");
    EXPECT_EQ(main["machines"][0]["machineUUID"], uuid);
    const json user = readJson(m_where.userFile);
    EXPECT_EQ(user["fontSize"], 18);
    EXPECT_FALSE(user.contains("openaiApiKey"));
    EXPECT_FALSE(user.contains("cursorStyle"));  // equal to the default
    EXPECT_EQ(readText(ConfigLayers::stampPath(mainFile())), ConfigLayers::sha256(readText(mainFile())));
    EXPECT_FALSE(logMentions("sk-secret-value"));

    // The next launch reads the same record back.
    store.reset();
    auto again = open();
    EXPECT_FALSE(again->isFirstLaunch());
    EXPECT_EQ(again->config.fontSize, 18);
    EXPECT_EQ(again->config.openaiApiKey, "sk-secret-value");
    EXPECT_EQ(again->config.machines[0].machineUUID, uuid);
}

TEST_F(StoreWorld, SingleFileIsSplitOnceAndSecretsStayInTheMainFile) {
    shipDefaults(ConfigCodec::encode(Config::builtInDefault()));
    json old = ConfigCodec::encode(Config::builtInDefault());
    old["fontSize"] = 12;
    old["telegramBotToken"] = "tg-token";
    old["meshPort"] = 1;
    writeText(mainFile(), old.dump());
    ::chmod(mainFile().c_str(), 0644);

    auto store = open();
    EXPECT_EQ(mode(mainFile()), 0600u);  // a wider file is narrowed at load
    EXPECT_TRUE(fs::exists(mainFile().string() + ".before-split"));
    EXPECT_EQ(logged("split: "), 1u);
    EXPECT_TRUE(logMentions("essential ignored: [\"meshPort\"]"));
    EXPECT_EQ(store->config.fontSize, 12);
    EXPECT_EQ(store->config.telegramBotToken, "tg-token");
    EXPECT_FALSE(store->config.meshPort);  // essential keys come from the defaults only
    const json user = readJson(m_where.userFile);
    EXPECT_FALSE(user.contains("telegramBotToken"));
    EXPECT_FALSE(user.contains("meshPort"));
    EXPECT_EQ(user["fontSize"], 12);

    auto report = ConfigLayers::migrate(store->layers(), store->defaults());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, ConfigLayers::Report::Outcome::alreadySplit);
}

TEST_F(StoreWorld, DamagedMainFilesLoadWhatCanBeReadAndAreNeverLost) {
    json wrongTypes = ConfigCodec::encode(Config::builtInDefault());
    wrongTypes["fontSize"] = "big";
    wrongTypes["cursorStyle"] = "underline";
    const std::string big(50u << 20, ' ');
    struct Case {
        const char* what;
        std::string bytes;
    };
    UserDefaults::setValue("brek.tts.tembraDefault", true);  // no one-time save at launch
    const std::vector<Case> cases = {
        {"empty", ""},
        {"truncated", ConfigCodec::serialize(ConfigCodec::encode(Config::builtInDefault())).substr(0, 60)},
        {"not JSON", "fontSize = 15\n"},
        {"an array", "[1, 2]"},
        {"wrong types", wrongTypes.dump()},
        {"50 MB", "{\"fontSize\": 15," + big + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_where.supportDir);
        fs::remove(m_where.userFile);
        fs::create_directories(m_where.supportDir);
        writeText(mainFile(), c.bytes);
        {
            std::lock_guard lock(m_logMutex);
            m_log.clear();
        }
        auto store = open();
        EXPECT_EQ(logged("ConfigStore: failed to load config"), 1u);
        const bool partial = std::string(c.what) == "wrong types";
        EXPECT_EQ(store->config.cursorStyle, partial ? "underline" : "block");
        EXPECT_EQ(store->config.fontSize, 15.0);
        store->waitForSaves();
        EXPECT_EQ(readText(mainFile()).size(), c.bytes.size()) << "rewritten at launch";

        store->config.cursorBlink = false;
        store->save();
        store->waitForSaves();
        const json after = readJson(mainFile());
        EXPECT_EQ(after["cursorBlink"], false);
        if (partial) {
            // The damaged key stays as the person wrote it; the rest is merged.
            EXPECT_EQ(after["fontSize"], "big");
            EXPECT_EQ(after["cursorStyle"], "underline");
        }
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(m_where.supportDir))
            if (entry.path().filename().string().starts_with("config.json.unreadable-"))
                kept = kept || readText(entry.path()) == c.bytes;
        EXPECT_TRUE(kept) << "the damaged file's bytes are kept aside before they are replaced";
    }
}

TEST_F(StoreWorld, ALinkedMainFileStaysALink) {
    const fs::path elsewhere = m_home.path() / "dotfiles" / "brek.json";
    json mine = ConfigCodec::encode(Config::builtInDefault());
    mine["fontSize"] = 11;
    writeText(elsewhere, mine.dump());
    fs::create_symlink(elsewhere, mainFile());
    auto store = open();
    EXPECT_EQ(store->config.fontSize, 11);
    store->config.fontSize = 13;
    store->save();
    store->waitForSaves();
    EXPECT_TRUE(fs::is_symlink(mainFile()));
    EXPECT_EQ(readJson(elsewhere)["fontSize"], 13);
}

TEST_F(StoreWorld, TextThatIsNotUtf8IsSavedNotFatal) {
    auto store = open();
    store->config.openaiApiKey = std::string("sk-\xff\xfe");
    store->config.projectsBasePath = std::string("/home/caf\xe9");
    store->save();
    store->waitForSaves();
    const json main = readJson(mainFile());
    EXPECT_EQ(main["projectsBasePath"], "/home/caf\xef\xbf\xbd");
}

TEST_F(StoreWorld, BrokenUserFileIsLeftAloneForTheWholeRun) {
    writeText(m_where.userFile, "{ \"fontSize\": 20, \"unknown\": ");
    json main = ConfigCodec::encode(Config::builtInDefault());
    main["fontSize"] = 17;
    writeText(mainFile(), main.dump());
    auto store = open();
    EXPECT_FALSE(store->userFileUsable());
    EXPECT_EQ(logged("~/.brek/user/config.json can not be read"), 1u);
    EXPECT_EQ(store->config.fontSize, 17);
    store->config.fontSize = 19;
    store->save();
    store->waitForSaves();
    EXPECT_EQ(readText(m_where.userFile), "{ \"fontSize\": 20, \"unknown\": ");
    EXPECT_EQ(readJson(mainFile())["fontSize"], 19);
}

TEST_F(StoreWorld, UserFileWithUnknownKeysAndNulls) {
    shipDefaults({{"fontFamily", "SF Mono"}, {"fontSize", 15}, {"cursorStyle", "block"}, {"cursorBlink", true},
                  {"machines", json::array({{{"id", "local"}, {"label", "Local"}, {"type", "local"}, {"color", "#00FF88"}}})},
                  {"pinnedProjects", json::array()}, {"projectsBasePath", "~/projects"},
                  {"keyBindings", ConfigCodec::encode(Config::builtInDefault())["keyBindings"]},
                  {"clipboardSync", true}, {"mcpHttpPort", 54322}});
    writeText(m_where.userFile, R"({"fontSize": 16, "clipboardSync": null, "laterFeature": {"x": 1}, "mcpHttpPort": 1})");
    auto store = open();
    EXPECT_EQ(store->config.fontSize, 16);
    EXPECT_FALSE(store->config.clipboardSync);
    EXPECT_EQ(store->config.mcpHttpPort, 54322);
    store->config.cursorBlink = false;
    store->save();
    store->waitForSaves();
    const json user = readJson(m_where.userFile);
    EXPECT_EQ(user["laterFeature"], json({{"x", 1}}));  // kept: the user file is the person's
    EXPECT_TRUE(user["clipboardSync"].is_null());
    EXPECT_EQ(user["cursorBlink"], false);
    EXPECT_FALSE(user.contains("mcpHttpPort"));
}

TEST_F(StoreWorld, HandEditedMainFileMovesIntoTheUserFile) {
    {
        auto store = open();
        store->config.fontSize = 14;
        store->save();
    }
    json main = readJson(mainFile());
    main["cursorStyle"] = "line";
    writeText(mainFile(), main.dump(4));
    auto store = open();
    EXPECT_EQ(logged("config.json was edited outside Brek"), 1u);
    EXPECT_EQ(store->config.cursorStyle, "line");
    EXPECT_EQ(readJson(m_where.userFile)["cursorStyle"], "line");
    EXPECT_EQ(readText(ConfigLayers::stampPath(mainFile())), ConfigLayers::sha256(readText(mainFile())));
}

TEST_F(StoreWorld, UnchangedFileWithoutStampIsNotRewritten) {
    {
        auto store = open();
        store->config.fontSize = 14;
        store->save();
    }
    fs::remove(ConfigLayers::stampPath(mainFile()));
    ::chmod(mainFile().c_str(), 0644);
    struct stat before {};
    ::stat(mainFile().c_str(), &before);
    auto store = open();
    struct stat after {};
    ::stat(mainFile().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);  // narrowed in place, not by a rewrite
}

TEST_F(StoreWorld, SaveMergesWithValuesChangedOnDisk) {
    auto store = open();
    store->config.clipboardSync = true;
    store->config.cursorStyle = "line";
    store->config.voicePunctuation = true;
    store->save();
    store->waitForSaves();

    // Another writer: changes clipboardSync and cursorStyle, adds a key of its own.
    json disk = readJson(mainFile());
    disk["clipboardSync"] = false;
    disk["cursorStyle"] = "underline";
    disk["fromAnotherVersion"] = 7;
    ConfigLayers::writeMerged(disk, store->layers());

    store->config.cursorStyle = "block";        // changed here too: this process wins
    store->config.voicePunctuation.reset();     // removed here: removed on disk
    store->save();
    store->waitForSaves();
    const json after = readJson(mainFile());
    EXPECT_EQ(after["clipboardSync"], false);
    EXPECT_EQ(after["cursorStyle"], "block");
    EXPECT_FALSE(after.contains("voicePunctuation"));
    EXPECT_EQ(after["fromAnotherVersion"], 7);
    EXPECT_EQ(logged("save kept the file's newer clipboardSync"), 1u);
    EXPECT_EQ(store->config.clipboardSync, true);  // memory is not changed by a save
}

TEST_F(StoreWorld, TwoInstancesSavingAtOnceLoseNeither) {
    { open()->save(); }
    auto a = open();
    auto b = open();
    for (int round = 0; round < 20; ++round) {
        a->config.fontSize = 10 + round;
        b->config.cursorStyle = round % 2 ? "line" : "underline";
        a->save();
        b->save();
    }
    a->waitForSaves();
    b->waitForSaves();
    const json after = readJson(mainFile());
    EXPECT_EQ(after["fontSize"], 29);
    EXPECT_EQ(after["cursorStyle"], "line");
}

TEST_F(StoreWorld, KilledWriterLeavesTheOldFileWhole) {
    const json small = {{"fontSize", 1}};
    json large = {{"fontSize", 2}};
    large["padding"] = std::string(4u << 20, 'x');
    ASSERT_TRUE(ConfigLayers::writeMerged(small, {mainFile(), m_where.userFile}));
    for (int attempt = 0; attempt < 8; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)ConfigLayers::writeMerged(large, {mainFile(), m_where.userFile});
                (void)ConfigLayers::writeMerged(small, {mainFile(), m_where.userFile});
            }
        }
        ::usleep(3000 + attempt * 7000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const json now = json::parse(readText(mainFile()), nullptr, false);
        ASSERT_FALSE(now.is_discarded()) << "attempt " << attempt;
        EXPECT_TRUE(now == small || now == large);
    }
    // The stray temporary files of killed writers do not stop the next load.
    auto store = open();
    EXPECT_TRUE(store->config.fontSize == 15.0 || store->config.fontSize == 1 || store->config.fontSize == 2);
}

TEST_F(StoreWorld, MachineAndProjectEdits) {
    auto store = open();
    Machine box = sshMachine("box", "Box");
    box.projectsBasePath = "~/code";
    store->config.machines.push_back(box);
    store->config.machines.push_back(box);
    store->config.pinnedProjects = {{"p1", "One", "box", "/a"}, {"p2", "Two", "local", "/b"}, {"p3", "Three", "box", "/c"}};
    store->save();

    store->addPinnedProject({"p2", "Other", "local", "/z"});
    EXPECT_EQ(store->config.pinnedProjects.size(), 3u);

    const auto local = store->config.machines[0];
    EXPECT_EQ(store->resolvedScanPaths(local), (std::vector<std::string>{brek::paths::home().string() + "/projects"}));
    EXPECT_EQ(store->resolvedScanPaths(box), (std::vector<std::string>{"~/code"}));

    store->removeMachine("box");
    EXPECT_EQ(store->config.machines.size(), 1u);
    ASSERT_EQ(store->config.pinnedProjects.size(), 1u);
    EXPECT_EQ(store->config.pinnedProjects[0].id, "p2");

    store->setShortcut(ShortcutGesture::dictate, std::nullopt);
    store->setShortcut(ShortcutGesture::mute, std::nullopt);
    store->setShortcut(ShortcutGesture::talkBrek, 61);
    store->setAppShortcut(AppAction::find, std::string("cmd+f"));
    EXPECT_EQ(store->config.dictateHoldKey, 0);
    EXPECT_EQ(store->config.shortcuts, (std::map<std::string, std::string>{{"mute", "off"}, {"talkBrek", "61"}, {"find", "cmd+f"}}));
    store->waitForSaves();
    EXPECT_EQ(readJson(mainFile())["shortcuts"]["talkBrek"], "61");
}

TEST_F(StoreWorld, BlankMachineIdsAreMintedAndWrittenBackBesideABackup) {
    json main = ConfigCodec::encode(Config::builtInDefault());
    main["machines"][0]["machineUUID"] = "  ";
    writeText(mainFile(), main.dump());
    {
        auto store = open();  // through the layers: the launch write carries the new id
        const std::string uuid = store->config.machines[0].machineUUID;
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_EQ(readJson(mainFile())["machines"][0]["machineUUID"], uuid);
    }
    // Without usable layers the main file alone is read, and rewritten beside a backup.
    writeText(mainFile(), main.dump());
    writeText(m_where.userFile, "not json");
    auto store = open();
    const std::string uuid = store->config.machines[0].machineUUID;
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(readJson(mainFile())["machines"][0]["machineUUID"], uuid);
    EXPECT_EQ(readJson(mainFile().string() + ".bak")["machines"][0]["machineUUID"], "  ");
}

TEST(Dotenv, ReadsTheLinesPeopleWrite) {
    const auto env = ConfigStore::parseDotenv(
        "A=1\n B = 'two' \nF='x\n#C=3\nD\nE=\n=G\nexport OPENAI_API_KEY=\"sk-1\"\r\nURL=a=b\r\nLAST=end");
    EXPECT_EQ(env, (ConfigStore::Dotenv{{"A", "1"}, {"B", "two"}, {"F", "x"}, {"OPENAI_API_KEY", "sk-1"},
                                        {"URL", "a=b"}, {"LAST", "end"}}));
}

TEST_F(StoreWorld, EnvironmentFallsBackForMissingProviderKeys) {
    writeText(m_where.dotenvFile, "OPENAI_API_KEY=from-dotenv\nDEEPGRAM_API_KEY=\n");
    ::setenv("OPENAI_API_KEY", "from-env", 1);
    ::setenv("DEEPGRAM_API_KEY", "dg-env", 1);
    ::unsetenv("ELEVENLABS_API_KEY");
    auto store = open();
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("DEEPGRAM_API_KEY");
    EXPECT_EQ(store->config.openaiApiKey, "from-dotenv");
    EXPECT_EQ(store->config.deepgramApiKey, "dg-env");
    EXPECT_FALSE(store->config.elevenlabsApiKey);
    store->save();
    store->waitForSaves();
    EXPECT_EQ(readJson(mainFile())["openaiApiKey"], "from-dotenv");
    EXPECT_FALSE(fs::exists(m_where.userFile) && readJson(m_where.userFile).contains("openaiApiKey"));
}

TEST_F(StoreWorld, VoiceChoicesAndRestartNotes) {
    ::unsetenv("ELEVENLABS_API_KEY");
    auto store = open();
    struct Case {
        std::optional<std::string> tts;
        std::optional<std::string> key;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, "tembra"},
                                           {"elevenlabs", std::nullopt, "tembra"},
                                           {"elevenlabs", "k", "elevenlabs"},
                                           {"openai", std::nullopt, "openai"},
                                           {"siri", std::nullopt, "tembra"}}) {
        store->config.ttsProvider = c.tts;
        store->config.elevenlabsApiKey = c.key;
        EXPECT_EQ(store->effectiveReplyVoice(), c.want);
    }
    store->config.elevenlabsApiKey.reset();
    ::setenv("ELEVENLABS_API_KEY", "env-key", 1);
    store->config.ttsProvider = "elevenlabs";
    EXPECT_EQ(store->effectiveReplyVoice(), "elevenlabs");
    ::unsetenv("ELEVENLABS_API_KEY");

    store->config.sttProvider = "apple";
    EXPECT_EQ(store->effectiveSttProvider(), "neural");
    EXPECT_TRUE(ConfigStore::qualifiesForSystemAnalyzer(27, "Apple M4 Pro"));
    EXPECT_FALSE(ConfigStore::qualifiesForSystemAnalyzer(27, "Apple M2"));
    EXPECT_FALSE(ConfigStore::qualifiesForSystemAnalyzer(26, "Apple M4 Pro"));
    EXPECT_FALSE(ConfigStore::qualifiesForSystemAnalyzer(27, "Apple M"));
    store->config.sttProvider = "deepgram";
    store->config.deepgramApiKey = "dg";
    EXPECT_EQ(store->effectiveSttProvider(), "deepgram");
    EXPECT_EQ(store->changesWaitingForRestart(), (std::vector<std::string>{"the speech-to-text engine"}));
    EXPECT_EQ(RestartNeeded::note(store->changesWaitingForRestart()),
              "Brek uses the new speech-to-text engine after a restart.");
    EXPECT_EQ(RestartNeeded::note({"the speech-to-text engine", "the ElevenLabs key", "the Agents page look"}),
              "Brek uses the new speech-to-text engine, the ElevenLabs key and the Agents page look after a restart.");
    EXPECT_FALSE(RestartNeeded::note({}));
}

TEST_F(StoreWorld, OneTimeVoiceMigrations) {
    json main = ConfigCodec::encode(Config::builtInDefault());
    main["ttsProvider"] = "elevenlabs";
    main["sttProvider"] = "qwen";
    writeText(mainFile(), main.dump());
    {
        auto store = open();
        EXPECT_EQ(store->config.ttsProvider, "tembra");
        EXPECT_EQ(logged("text-to-speech moved from elevenlabs to tembra (one time)"), 1u);
        store->migrateRetiredStt();
        EXPECT_EQ(store->config.sttProvider, "neural");
        store->migrateSttToTembra();
        EXPECT_EQ(store->config.sttProvider, "neural");
        store->config.ttsProvider = "elevenlabs";
        store->save();
    }
    auto again = open();
    EXPECT_EQ(again->config.ttsProvider, "elevenlabs");  // the marker holds
}

TEST_F(StoreWorld, ReplyVoiceIsHandedToTheBridgeOncePerChange) {
    std::vector<std::string> handed;
    ConfigStore::setReplyVoiceSink([&](const std::string& text) {
        handed.push_back(text);
        return 1;
    });
    auto store = open();
    store->config.ttsProvider = "openai";
    store->save();
    store->save();
    store->config.ttsProvider = "tembra";
    store->save();
    ConfigStore::setReplyVoiceSink({});
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(json::parse(handed[0])["stored"], "openai");
    EXPECT_EQ(logged("reply voice is now tembra (stored tembra)"), 1u);
}
