#include "model_service/install.h"

#include "base/paths.h"
#include "model_service/model_service.h"
#include "support/fake_systemctl.h"
#include "support/model_service_standin.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace brek {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemctl;
using testing::TempHome;

const std::string kUnit(model_service::kModelServiceUnit);
const std::string kVoiceUnit(model_service::kLocalVoiceUnit);

std::string slurp(const fs::path& p) {
    return paths::read_file(p).value_or("<missing>");
}
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
size_t count(const std::vector<std::string>& calls, const std::string& call) {
    return size_t(std::count(calls.begin(), calls.end(), call));
}

// An application folder with the shipped service, its versions and models.
struct Shipped {
    fs::path dir;
    Shipped(const fs::path& root, const std::string& version, const std::string& gliner = "g1") : dir(root / "app") {
        put(dir / "brek-models", "#!/bin/sh\nexit 0\n");
        put(dir / "brek-models.version", version + "\n");
        put(dir / "brek-models.model-version", " m7 ");
        put(dir / "brek-models.gliner-version", gliner);
        put(dir / "gliner" / "encoder_seq128.mlmodelc" / "weights", "new gliner");
        put(dir / "tembra-speech" / "tembra_speech_e11.bin", "speech");
        fs::create_symlink("tembra_speech_e11.bin", dir / "tembra-speech" / "current.bin");
    }
};

struct ShippedVoice {
    fs::path dir;
    ShippedVoice(const fs::path& root, const std::string& version) : dir(root / "voice-app") {
        put(dir / "brek-local-voice", "#!/bin/sh\n");
        put(dir / "brek-local-voice.version", version);
        put(dir / "brek-local-voice.bundles", "  voices.bundle\n\n espeak-data  \n");
        put(dir / "voices.bundle" / "v1", "voice one");
        put(dir / "espeak-data", "data");
    }
};

class ModelServiceInstall : public ::testing::Test {
protected:
    void SetUp() override { model_service::detail::set_retry_pause(std::chrono::milliseconds(1)); }
    void TearDown() override { model_service::detail::set_retry_pause(std::chrono::milliseconds(1000)); }

    TempHome home;
    FakeSystemctl systemctl{home.path() / "fake-systemd"};
    fs::path state = model_service::state_dir();
    fs::path unit_file = home.path() / ".config" / "systemd" / "user" / kUnit;
};

TEST_F(ModelServiceInstall, AFreshInstallCopiesStagesWritesTheUnitAndStartsIt) {
    Shipped app(home.path(), "1.4.2-abcdefghijk");
    put(state / "bin" / "brek-models-0.9", "old build");
    auto r = model_service::ensure_installed(app.dir);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "installed new version");

    const fs::path exe = state / "bin" / "brek-models-1.4.2-abcdef";
    EXPECT_EQ(mode_of(exe), 0755u);
    EXPECT_FALSE(fs::exists(state / "bin" / "brek-models-0.9"));
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(slurp(state / "installed.version"), "1.4.2-abcdefghijk m7");
    EXPECT_EQ(slurp(state / "gliner" / "encoder_seq128.mlmodelc" / "weights"), "new gliner");
    EXPECT_EQ(slurp(state / "gliner.version"), "g1");
    EXPECT_TRUE(fs::is_symlink(state / "speech" / "current.bin"));  // links stay links

    const std::string unit = slurp(unit_file);
    EXPECT_NE(
        unit.find("ExecStart=\"" + exe.string() + "\" \"--state-dir\" \"" + state.string() + "\" \"--model-dir\" \"" +
                  home.path().string() + "/.local/share/BrekTerminal/models/tembra\" \"--gliner-dir\" \"" +
                  (state / "gliner").string() + "\" \"--version\" \"1.4.2-abcdefghijk\"\n"),
        std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Restart=always\nRestartSec=10\nUMask=0077\n"), std::string::npos);
    EXPECT_NE(unit.find("StandardOutput=append:" + state.string() + "/logs/service.log\n"), std::string::npos);
    EXPECT_EQ(unit.find("Environment="), std::string::npos);

    const auto calls = systemctl.calls();
    EXPECT_EQ(count(calls, "stop " + kUnit), 1u);
    EXPECT_EQ(count(calls, "enable --now " + kUnit), 1u);
    EXPECT_TRUE(systemctl.active(kUnit));
    const std::string log = slurp(state / "logs" / "install.log");
    EXPECT_NE(log.find("systemctl [\"enable\", \"--now\", \"" + kUnit + "\"]: ok"), std::string::npos) << log;
    EXPECT_NE(log.find(kUnit + ": old job gone after "), std::string::npos);
    EXPECT_EQ(mode_of(state / "logs" / "install.log"), 0600u);
}

TEST_F(ModelServiceInstall, WhatRunsOrIsStampedDecidesHowMuchIsDone) {
    Shipped app(home.path(), "2.0");
    ASSERT_TRUE(model_service::ensure_installed(app.dir));

    // Stamp matches and the unit is there, nothing answers: start only.
    systemctl.set_active(kUnit, false);
    systemctl.clear_calls();
    EXPECT_EQ(model_service::ensure_installed(app.dir).value_or("?"), "installed, started");
    auto calls = systemctl.calls();
    EXPECT_EQ(count(calls, "enable --now " + kUnit), 1u);
    EXPECT_EQ(count(calls, "start " + kUnit), 1u);
    EXPECT_EQ(count(calls, "stop " + kUnit), 0u);

    // A unit file gone: the whole installation again.
    fs::remove(unit_file);
    EXPECT_EQ(model_service::ensure_installed(app.dir).value_or("?"), "installed new version");
    EXPECT_TRUE(fs::exists(unit_file));

    // The shipped version answering: nothing else is looked at.
    fs::remove(unit_file);
    testing::ModelServiceStandIn service;
    service.set_status("2.0", true);
    systemctl.clear_calls();
    EXPECT_EQ(model_service::ensure_installed(app.dir).value_or("?"), "running, same version");
    EXPECT_TRUE(systemctl.calls().empty());
    // Another version answering is replaced.
    service.set_status("1.9", true);
    EXPECT_EQ(model_service::ensure_installed(app.dir).value_or("?"), "installed new version");
}

TEST_F(ModelServiceInstall, ShippedVersionsThatAreMissingOrEmptyAreRefused) {
    Shipped app(home.path(), "2.0");
    put(app.dir / "brek-models.model-version", "  \n");
    EXPECT_EQ(model_service::ensure_installed(app.dir).error().message,
              "no brek-models.version in the app bundle (service not built)");
    fs::remove(app.dir / "brek-models.version");
    EXPECT_FALSE(model_service::ensure_installed(app.dir));
    EXPECT_FALSE(fs::exists(state / "bin"));
}

TEST_F(ModelServiceInstall, NoShippedClassifierLeavesTheInstalledOneAlone) {
    Shipped app(home.path(), "3.1", "none");
    put(state / "gliner" / "mine", "kept");
    put(state / "gliner.version", "g0");
    ASSERT_TRUE(model_service::ensure_installed(app.dir));
    EXPECT_EQ(slurp(state / "gliner" / "mine"), "kept");
    EXPECT_EQ(slurp(state / "gliner.version"), "g0");
    EXPECT_NE(slurp(unit_file).find("\"--gliner-dir\" \"" + (state / "gliner").string() + "\""), std::string::npos);
}

TEST_F(ModelServiceInstall, AnInstallCutShortIsFinishedByTheNextStart) {
    Shipped app(home.path(), "4.0");
    // What a killed installation leaves: the old models in place, a half
    // copy beside them, the old stamp.
    put(state / "gliner" / "encoder_seq128.mlmodelc" / "weights", "old gliner");
    put(state / "gliner.version", "g0");
    put(state / "gliner.incoming" / "half", "x");
    put(state / "installed.version", "3.0 m7");
    ASSERT_TRUE(model_service::ensure_installed(app.dir));
    EXPECT_EQ(slurp(state / "gliner" / "encoder_seq128.mlmodelc" / "weights"), "new gliner");
    EXPECT_FALSE(fs::exists(state / "gliner.incoming"));
    EXPECT_FALSE(fs::exists(state / "gliner.old"));
    EXPECT_EQ(slurp(state / "installed.version"), "4.0 m7");
}

TEST_F(ModelServiceInstall, AStartThatNeverTakesFailsAfterFiveAttemptsAndKeepsTheOldStamp) {
    Shipped app(home.path(), "5.0");
    systemctl.fail("enable", true);
    auto r = model_service::ensure_installed(app.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kUnit +
                                     " not loaded after 5 bootstrap attempts: systemctl [\"enable\", \"--now\", \"" +
                                     kUnit + "\"]: rc=Some(1) Failed to enable " + kUnit + ": Unit not found.");
    EXPECT_EQ(count(systemctl.calls(), "enable --now " + kUnit), 5u);
    EXPECT_FALSE(fs::exists(state / "installed.version"));
}

TEST_F(ModelServiceInstall, WithoutAUserManagerThePlanIsLoggedAndNothingStarts) {
    Shipped app(home.path(), "6.0");
    systemctl.no_manager(true);
    auto r = model_service::ensure_installed(app.dir);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no systemd user manager"), std::string::npos);
    EXPECT_EQ(count(systemctl.calls(), "enable --now " + kUnit), 0u);
    EXPECT_NE(slurp(state / "logs" / "install.log")
                  .find("plan: systemctl --user daemon-reload && systemctl --user "
                        "enable --now " +
                        kUnit),
              std::string::npos);
    EXPECT_FALSE(fs::exists(state / "installed.version"));
}

TEST_F(ModelServiceInstall, WithoutAHomeNothingIsWritten) {
    Shipped app(home.path(), "7.0");
    ShippedVoice voice(home.path(), "0.1");
    ::unsetenv("HOME");
    EXPECT_EQ(model_service::ensure_installed(app.dir).error().message, "HOME not set");
    EXPECT_EQ(model_service::ensure_local_voice(voice.dir, "Ava", "en", 8472, "", "").error().message, "HOME not set");
    EXPECT_EQ(model_service::remove_local_voice().error().message, "HOME not set");
    EXPECT_FALSE(fs::exists("/tmp/.brek/model-service/installed.version"));
    EXPECT_EQ(count(systemctl.calls(), "enable --now " + kUnit), 0u);
}

TEST(ModelServiceUnit, ValuesAreQuotedAndControlCharactersRefused) {
    model_service::UnitSpec spec{"d%", {"/x y/a\"b\\c$d%e"}, {{"K", "v $HOME \"q\""}}, "/s%", "l.log"};
    auto text = model_service::agent_unit(spec);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Description=d%%\n"), std::string::npos);
    EXPECT_NE(text->find("ExecStart=\"/x y/a\\\"b\\\\c$$d%%e\"\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("Environment=\"K=v $HOME \\\"q\\\"\"\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("WorkingDirectory=/s%%\n"), std::string::npos);
    spec.env = {{"K", "a\nExecStartPre=/bin/evil"}};
    EXPECT_FALSE(model_service::agent_unit(spec));
}

class LocalVoiceInstall : public ModelServiceInstall {
protected:
    fs::path voice_unit = home.path() / ".config" / "systemd" / "user" / kVoiceUnit;
};

TEST_F(LocalVoiceInstall, SettingsDecideBetweenNothingAStartAndAReinstall) {
    ShippedVoice app(home.path(), "0.3.0");
    auto r = model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", " ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "installed new version");
    const fs::path version_dir = state / "local-voice" / "0.3.0";
    EXPECT_EQ(slurp(version_dir / "voices.bundle" / "v1"), "voice one");
    EXPECT_EQ(slurp(version_dir / "espeak-data"), "data");
    EXPECT_EQ(slurp(state / "local-voice.installed"), "0.3.0 Ava en 8472");
    const std::string unit = slurp(voice_unit);
    EXPECT_NE(unit.find("ExecStart=\"" + (version_dir / "brek-local-voice").string() +
                        "\"\n"
                        "Environment=\"BREK_LOCAL_VOICE_PORT=8472\"\n"
                        "Environment=\"BREK_LOCAL_VOICE_NAME=Ava\"\n"
                        "Environment=\"BREK_LOCAL_VOICE_LANGUAGE=en\"\n"
                        "WorkingDirectory="),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("/logs/local-voice.log\n"), std::string::npos);

    systemctl.clear_calls();
    EXPECT_EQ(model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", "").value_or("?"),
              "running, same version");
    EXPECT_EQ(count(systemctl.calls(), "enable --now " + kVoiceUnit), 0u);
    systemctl.set_active(kVoiceUnit, false);
    EXPECT_EQ(model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", "").value_or("?"),
              "installed, started");

    // A new port rewrites the unit but reuses the installed copy.
    put(version_dir / "marker", "still here");
    EXPECT_EQ(model_service::ensure_local_voice(app.dir, "Ava", "en", 8473, "", "").value_or("?"),
              "installed new version");
    EXPECT_EQ(slurp(version_dir / "marker"), "still here");
    EXPECT_NE(slurp(voice_unit).find("BREK_LOCAL_VOICE_PORT=8473"), std::string::npos);

    // A new version replaces the old copy.
    put(app.dir / "brek-local-voice.version", "0.4.0");
    ASSERT_TRUE(model_service::ensure_local_voice(app.dir, "Ava", "en", 8473, "", ""));
    EXPECT_FALSE(fs::exists(version_dir));
    EXPECT_TRUE(fs::exists(state / "local-voice" / "0.4.0" / "brek-local-voice"));

    ASSERT_TRUE(model_service::remove_local_voice());
    EXPECT_FALSE(fs::exists(voice_unit));
    EXPECT_FALSE(fs::exists(state / "local-voice.installed"));
    EXPECT_TRUE(fs::exists(state / "local-voice" / "0.4.0" / "brek-local-voice"));
    EXPECT_FALSE(systemctl.active(kVoiceUnit));
}

TEST_F(LocalVoiceInstall, TheTembraChoiceJoinsTheStampAndTheEnvironment) {
    ShippedVoice app(home.path(), "1");
    const struct {
        const char *voice, *models, *stamp_tail;
        bool voice_var, models_var;
    } cases[] = {
        {" ", "", "", false, false},
        {"", "/m", " tembra=|/m", false, true},
        {" nova ", "/m ", " tembra=nova|/m", true, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, c.voice, c.models));
        EXPECT_EQ(slurp(state / "local-voice.installed"), std::string("1 Ava en 8472") + c.stamp_tail);
        const std::string unit = slurp(voice_unit);
        EXPECT_EQ(unit.find("BREK_TEMBRA_VOICE=nova\"") != std::string::npos, c.voice_var) << c.voice;
        EXPECT_EQ(unit.find("BREK_TEMBRA_MODELS=/m\"") != std::string::npos, c.models_var) << c.models;
    }
}

TEST_F(LocalVoiceInstall, BundleNamesMustBeNamesThatExist) {
    ShippedVoice app(home.path(), "1");
    put(app.dir / "brek-local-voice.bundles", "voices.bundle ../../etc");
    EXPECT_EQ(model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", "").error().message,
              "brek-local-voice.bundles: '../../etc' is not a file name");
    put(app.dir / "brek-local-voice.bundles", "missing");
    auto r = model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("copy missing failed: ")) << r.error().message;
    EXPECT_FALSE(fs::exists(state / "local-voice.installed"));
    fs::remove(app.dir / "brek-local-voice.version");
    EXPECT_TRUE(model_service::ensure_local_voice(app.dir, "Ava", "en", 8472, "", "")
                    .error()
                    .message.starts_with("brek-local-voice.version: "));
}

}  // namespace
}  // namespace brek
