#pragma once
// A private HOME (and XDG data folder) for one test, removed afterwards.
// Every core test that touches sessions.db or ~/.brek builds its world here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brek::testing {

class TempHome {
public:
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brek-home-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        remember("HOME");
        remember("XDG_DATA_HOME");
        ::setenv("HOME", m_dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_dir / ".local" / "share").c_str(), 1);
    }
    ~TempHome() {
        restore("HOME", m_old_home);
        restore("XDG_DATA_HOME", m_old_xdg);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_dir; }
    std::filesystem::path data_dir() const { return m_dir / ".local" / "share" / "BrekTerminal"; }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        (name == std::string("HOME") ? m_old_home : m_old_xdg) = v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::filesystem::path m_dir;
    std::optional<std::string> m_old_home, m_old_xdg;
};

}  // namespace brek::testing
