#include "language_reminder/language_reminder.h"
#include "language_reminder/scorer.h"

#include "base/paths.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brek;
using namespace brek::language_reminder;
namespace fs = std::filesystem;

namespace {

// A worker that prints `noise` log lines, then its ready line, then answers
// each request with `answer` (a JSON object text).
std::string fake_worker(int noise, const std::string& ready, const std::string& answer) {
    return "import json, os, sys\n"
           "open(os.environ['HOME'] + '/worker-env.txt', 'w').write('\\n'.join(sorted(os.environ)))\n"
           "for i in range(" + std::to_string(noise) + "):\n"
           "    print('loading', i, flush=True)\n"
           "print(json.dumps(" + ready + "), flush=True)\n"
           "for line in sys.stdin:\n"
           "    req = json.loads(line)\n"
           "    print(" + answer + ", flush=True)\n";
}

class LanguageReminder : public brek::testing::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ::unsetenv("BREK_CENTRAL_STREAM");
        ::setenv("BREK_LANG_REMINDER", "1", 1);
        ::setenv("BREK_LANG_PYTHON", "/usr/bin/python3", 1);
        central_stream::detail::reset_switch_cache();
        detail::reset();
        auto id = session_log::insert_tmux_session("eng-1", "local", std::nullopt, std::nullopt);
        ASSERT_TRUE(id);
        m_session = *id;
        central_stream::mirror_session(m_session);
        m_cs = central_stream::cs_session_id_for(m_session).value_or(0);
        ASSERT_GT(m_cs, 0);
    }
    void TearDown() override {
        detail::reset();
        for (const char* v : {"BREK_LANG_REMINDER", "BREK_LANG_PYTHON", "BREK_LANG_WORKER", "BREK_LANG_CHECK_EVERY"})
            ::unsetenv(v);
        RegistryTest::TearDown();
    }
    void worker(const std::string& script) {
        const fs::path p = m_dir / "worker.py";
        std::ofstream(p) << script;
        ::setenv("BREK_LANG_WORKER", p.c_str(), 1);
    }
    void turn(size_t chars, double started_at = 0) {
        observe_agent_turn(m_cs, "eng-1", "local", "agent", std::string(chars, 'w'), started_at);
        detail::wait_idle();
    }
    std::vector<std::string> checks() {
        std::vector<std::string> out;
        auto conn = session_log::memory_db();
        auto stmt = conn->prepare("SELECT chars, reminded, note FROM language_reminder_log ORDER BY id");
        while (stmt && *stmt->step()) out.push_back(std::to_string(stmt->int64(0)) + ":" + std::to_string(stmt->int64(1)) + ":" +
                                                 stmt->text_opt(2).value_or(""));
        return out;
    }
    int64_t m_session = 0, m_cs = 0;
};

}  // namespace

TEST(LanguageReminderText, VisibleProseWindowsAndParagraphs) {
    EXPECT_EQ(visible_prose("Intro line.\n```cpp\nint x;\n~~~\nstill code\n```\n  [mesh:mini/3] hi\n"
                            "[brek-system] note\nOutro.\r\n"),
              "Intro line.\nOutro.");
    EXPECT_EQ(visible_prose("~~~\ncode\n```\nstill code\n~~~\nafter"), "after") << "``` does not close ~~~";
    EXPECT_EQ(visible_prose("```\nonly code\n```"), "");

    const std::string head(30, 'h'), rest(90, 'r');
    EXPECT_EQ(score_window("xx" + head + "\n" + rest, 100), std::string(rest)) << "the cut line is dropped";
    EXPECT_EQ(score_window("zz" + std::string(40, 'a') + "\n" + std::string(60, 'b'), 100),
              std::string(39, 'a') + "\n" + std::string(60, 'b'))
        << "a break past the first quarter keeps the partial line";
    EXPECT_EQ(score_window("  short  ", 100), "short");

    const std::string long_line(200, 'l');
    EXPECT_EQ(paragraphs("tiny\n\n" + long_line + "\n  " + long_line + "  \nshort\n\n" + long_line),
              (std::vector<std::string>{long_line, long_line, long_line}));
    EXPECT_TRUE(paragraphs(std::string(199, 's')).empty());
}

TEST(LanguageReminderConfig, FileThenEnvironmentWithBounds) {
    Config c;
    apply_json(c, nlohmann::json::parse(R"({"check_every_chars": 2.5, "spacing_chars": "9", "window_chars": -3,
                                            "threshold": 11, "python": 3})"));
    EXPECT_EQ(c.check_every_chars, 4000);
    EXPECT_EQ(c.spacing_chars, 16000);
    EXPECT_EQ(c.window_chars, 1600);
    EXPECT_FLOAT_EQ(c.threshold, 11.0f);
    EXPECT_FALSE(c.python);
    ::setenv("BREK_LANG_WINDOW", " 9000 ", 1);
    ::setenv("BREK_LANG_CHECK_EVERY", "0", 1);
    ::setenv("BREK_LANG_THRESHOLD", "x", 1);
    detail::reset();
    EXPECT_EQ(config().window_chars, 4000);
    EXPECT_EQ(config().check_every_chars, 1);
    EXPECT_FLOAT_EQ(config().threshold, 13.0f);
    for (const char* v : {"BREK_LANG_WINDOW", "BREK_LANG_CHECK_EVERY", "BREK_LANG_THRESHOLD"}) ::unsetenv(v);
    detail::reset();
}

TEST_F(LanguageReminder, ChecksEveryFourThousandAndRemindsWithSpacing) {
    worker(fake_worker(0, R"({"ready": True})", R"(json.dumps({"score": 20}))"));
    for (int i = 0; i < 4; ++i) turn(1000);
    ASSERT_EQ(checks().size(), 1u) << "the fourth turn reaches 4,000 characters";
    EXPECT_TRUE(checks()[0].starts_with("4000:1:reminder queued inbox #"));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].body,
              "[brek-system] Please check your language against the simple-English rules in your role instructions.");
    EXPECT_EQ(sent()[0].kind, "system_nudge");
    EXPECT_EQ(sent()[0].to_session_id, m_session);

    for (int i = 0; i < 15; ++i) turn(1000);  // 19,000: the spacing holds the next reminder back
    EXPECT_EQ(sent().size(), 1u);
    turn(1000);  // 20,000
    EXPECT_EQ(sent().size(), 2u);

    // Old turns are not counted; a turn of only code is not either.
    turn(1000, time::unix_now() - 301);
    observe_agent_turn(m_cs, "eng-1", "local", "agent", "```\ncode\n```", 0);
    observe_agent_turn(m_cs, "eng-1", "local", "human", std::string(5000, 'h'), 0);
    detail::wait_idle();
    auto conn = session_log::memory_db();
    EXPECT_EQ(*conn->query_int("SELECT chars_total FROM language_reminder_state WHERE session_id = ?1", m_session),
              20000);

    const std::string env = *paths::read_file(m_dir / "worker-env.txt");
    EXPECT_EQ(env.find("BREK_"), std::string::npos) << "the worker gets none of our variables";
    EXPECT_NE(env.find("OMP_NUM_THREADS"), std::string::npos);
}

TEST_F(LanguageReminder, CountersSurviveARestartAndAQuietScoreIsLogged) {
    worker(fake_worker(63, R"({"ready": True, "model": "x"})", R"(json.dumps({"score": 2}))"));
    for (int i = 0; i < 4; ++i) turn(1000);
    ASSERT_EQ(checks().size(), 1u);
    EXPECT_EQ(checks()[0], "4000:0:below threshold");
    EXPECT_TRUE(sent().empty());
    detail::reset();  // a restart: recent prose gone, counters kept
    for (int i = 0; i < 4; ++i) turn(1000);
    EXPECT_EQ(checks().size(), 2u);
}

TEST_F(LanguageReminder, AFailingWorkerIsEndedAndQuietForTwoMinutes) {
    worker(fake_worker(0, R"({"ready": True})", R"(json.dumps({"error": "model crashed"}))"));
    for (int i = 0; i < 4; ++i) turn(1000);
    ASSERT_EQ(checks().size(), 1u);
    EXPECT_EQ(checks()[0], "4000:0:scorer unavailable");
    EXPECT_TRUE(logged_containing("language_reminder: scorer failed \u2014 recycling worker"));
    worker(fake_worker(0, R"({"ready": True})", R"(json.dumps({"score": 99}))"));
    for (int i = 0; i < 4; ++i) turn(1000);
    EXPECT_EQ(checks().back(), "8000:0:scorer unavailable") << "quiet: no new worker within 120 s";
}

TEST_F(LanguageReminder, WorkersThatNeverBecomeReady) {
    struct Case {
        std::string script;
        std::string reason;
    };
    const Case cases[] = {
        {fake_worker(64, R"({"ready": True})", "'{}'"), "no 'ready' line from worker"},
        {fake_worker(0, R"({"ready": False})", "'{}'"), "worker did not become ready: unknown"},
        {"import sys\nsys.exit(0)\n", "worker closed its output"},
    };
    for (const auto& c : cases) {
        worker(c.script);
        auto started = Scorer::start({std::string("/usr/bin/python3"), std::nullopt});
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.reason);
    }
    auto missing = Scorer::start({std::string("/no/such/python"), std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no interpreter"), std::string::npos);
    ::unsetenv("BREK_LANG_WORKER");
    EXPECT_EQ(Scorer::start({std::string("/usr/bin/python3"), std::nullopt}).error().message, "worker script not found");
}

TEST_F(LanguageReminder, AScoreGivenAsAnIntegerAndAModelFolderNeedsItsConfig) {
    worker(fake_worker(0, R"({"ready": True})", R"(json.dumps({"score": 7}))"));
    Worker w({std::string("/usr/bin/python3"), std::nullopt});
    auto s = w.score("some text");
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(*s, 7.0f);
    fs::create_directories(m_dir / ".brek" / "readability" / "model");
    EXPECT_FALSE(worker_model({}));
    std::ofstream(m_dir / ".brek" / "readability" / "model" / "config.json") << "{}";
    EXPECT_EQ(worker_model({}), m_dir / ".brek" / "readability" / "model");
}
