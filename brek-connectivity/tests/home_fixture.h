#pragma once
// A home of its own for every test, so a whole test binary runs in one
// process: each test starts under a fresh HOME, XDG folders, TMPDIR and
// TMUX_TMPDIR, and when it ends the environment is put back as it was and the
// process-wide state a test binary registers (shared connections, caches,
// installed hooks) is reset before the next test sees it.
//
// Header-only and free of the libraries' headers, so every test binary can use
// it, the flat interface's and the app's too. A binary turns it on with
// install_per_test_home() (or a ResetBetweenTests) from a support file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brek::testing {

// The whole environment at one moment; restore() undoes every setenv and
// unsetenv made since, touching only the variables that changed (other
// threads may be reading the rest).
class EnvSnapshot {
public:
    EnvSnapshot() {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) m_vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }

    void restore() const {
        std::vector<std::string> added;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (!m_vars.contains(name)) added.push_back(name);
        }
        for (const auto& name : added) ::unsetenv(name.c_str());
        for (const auto& [name, value] : m_vars) {
            const char* now = std::getenv(name.c_str());
            if (!now || value != now) ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    std::map<std::string, std::string> m_vars;
};

// A temporary home: HOME, the XDG folders, TMPDIR and TMUX_TMPDIR all point
// into one fresh folder under /tmp (short, so Unix socket paths inside it
// fit), and variables that would lead a test to the user's own daemons are
// cleared. The destructor restores the environment and removes the folder.
class TestHome {
public:
    TestHome() {
        char tmpl[] = "/tmp/brek-t-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        m_root = tmpl;
        m_home = m_root / "home";
        for (const auto& dir : {m_home, m_home / ".local" / "share", m_home / ".config", m_home / ".cache",
                                m_home / ".local" / "state", m_root / "tmp", m_root / "tmux", m_root / "run"}) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), 0700);
        }
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / ".local" / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_home / ".cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (m_home / ".local" / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        ::setenv("TMUX_TMPDIR", (m_root / "tmux").c_str(), 1);
        ::setenv(kMarker, m_root.c_str(), 1);
        for (const char* name : {"TMUX", "TMUX_PANE", "BREK_NODE_SOCKET", "BREK_NODE_STATE_DIR", "BREK_SESSION_ID"})
            ::unsetenv(name);
    }
    // Set while a test runs under a TestHome; a helper process a test starts
    // from its own binary inherits it and stays in that test's home.
    static constexpr const char* kMarker = "BREK_TEST_HOME";

    ~TestHome() {
        m_env.restore();
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path data_dir() const { return m_home / ".local" / "share" / "BrekTerminal"; }

private:
    EnvSnapshot m_env;  // taken before any variable changes
    std::filesystem::path m_root, m_home;
};

// Gives each test a TestHome and runs the binary's resets around it. Resets
// run before the home is made (so lazily opened state opens under the new
// HOME) and after it is gone (so nothing keeps a removed folder's files open).
// A helper process started by a test (the binary re-run with a filter) keeps
// the home it inherited and only gets its environment put back.
class PerTestHome : public ::testing::EmptyTestEventListener {
public:
    void add_reset(std::function<void()> reset) { m_resets.push_back(std::move(reset)); }

    void OnTestStart(const ::testing::TestInfo&) override {
        reset();
        if (std::getenv(TestHome::kMarker))
            m_env.emplace();
        else
            m_home.emplace();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        m_home.reset();
        if (m_env) m_env->restore();
        m_env.reset();
        reset();
    }

private:
    void reset() {
        for (const auto& r : m_resets) r();
    }
    std::vector<std::function<void()>> m_resets;
    std::optional<TestHome> m_home;
    std::optional<EnvSnapshot> m_env;
};

// Turns the per-test home on for this binary (once) and adds a reset of the
// state its libraries keep per process. Call from a static initialiser or
// main, before the tests run; gtest owns the listener from then on.
inline void install_per_test_home(std::function<void()> reset = {}) {
    static PerTestHome* listener = [] {
        auto* l = new PerTestHome();
        ::testing::UnitTest::GetInstance()->listeners().Append(l);
        return l;
    }();
    if (reset) listener->add_reset(std::move(reset));
}

// The same from a support file: one at namespace scope per reset.
struct ResetBetweenTests {
    explicit ResetBetweenTests(std::function<void()> reset = {}) { install_per_test_home(std::move(reset)); }
};

}  // namespace brek::testing
