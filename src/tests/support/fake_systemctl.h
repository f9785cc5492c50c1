#pragma once
// A stand-in for `systemctl --user` on PATH for one test: it records every
// call, keeps each unit's running state as a marker file, and fails on
// request, so unit installation can be tested without a user manager.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brek::testing {

class FakeSystemctl {
public:
    // `dir` holds the script and its state; it is put first on PATH.
    explicit FakeSystemctl(const std::filesystem::path& dir) : m_dir(dir) {
        std::filesystem::create_directories(m_dir / "bin");
        const auto script = m_dir / "bin" / "systemctl";
        std::ofstream(script) << R"(#!/bin/sh
d=")" << m_dir.string() << R"("
echo "$*" >> "$d/calls"
shift
verb="$1"; shift
[ "$1" = "--now" ] || [ "$1" = "--quiet" ] && shift
unit="$1"
case "$verb" in
  is-system-running)
    if [ -e "$d/no-manager" ]; then echo "Failed to connect to bus: No medium found" >&2; exit 1; fi
    echo running ;;
  is-active) [ -e "$d/active-$unit" ] ;;
  enable|start)
    if [ -e "$d/fail-$verb" ]; then echo "Failed to $verb $unit: Unit not found." >&2; exit 1; fi
    touch "$d/active-$unit" ;;
  stop|disable) rm -f "$d/active-$unit" ;;
esac
)";
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        const std::string value = (m_dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", value.c_str(), 1);
    }

    // Each call's arguments after --user, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(m_dir / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    void clear_calls() const { std::filesystem::remove(m_dir / "calls"); }
    bool active(const std::string& unit) const { return std::filesystem::exists(m_dir / ("active-" + unit)); }
    void set_active(const std::string& unit, bool on) const {
        if (on)
            std::ofstream(m_dir / ("active-" + unit)) << "";
        else
            std::filesystem::remove(m_dir / ("active-" + unit));
    }
    // "enable" or "start" fails while set.
    void fail(const std::string& verb, bool on) const { flag("fail-" + verb, on); }
    void no_manager(bool on) const { flag("no-manager", on); }

private:
    void flag(const std::string& name, bool on) const {
        if (on)
            std::ofstream(m_dir / name) << "";
        else
            std::filesystem::remove(m_dir / name);
    }
    std::filesystem::path m_dir;
};

}  // namespace brek::testing
