#include "path_check/path_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace brek;
namespace fs = std::filesystem;

namespace {

class PathCheck : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = fs::canonical(std::getenv("HOME"));
        fs::create_directories(m_home / "Documents");
        fs::create_directories(m_home / ".aws");
        std::ofstream(m_home / ".aws" / "credentials") << "k";
        std::ofstream(m_home / ".env.local") << "k";
        fs::create_directories(m_home / "project");
        fs::create_symlink(m_home / ".aws", m_home / "project" / "innocent");
    }
    std::string refusal(std::string_view raw) {
        auto r = path_check::existing(raw);
        return r ? "accepted " + r->string() : r.error().message;
    }
    fs::path m_home;  // each test runs in a home of its own
};

}  // namespace

TEST_F(PathCheck, ReadsOnlyInsideTheReadableAreaAndNeverACredentialStore) {
    EXPECT_EQ(*path_check::existing("  ", "~"), m_home);
    EXPECT_EQ(*path_check::existing("~/Documents/"), m_home / "Documents");
    EXPECT_EQ(*path_check::existing(fs::temp_directory_path().string()), fs::canonical(fs::temp_directory_path()));
    const std::string data = std::getenv("XDG_DATA_HOME");
    fs::create_directories(fs::path(data) / "BrekTerminal");
    fs::create_directories(m_home / ".local/share/keyrings");
    std::ofstream(m_home / ".local/share/keyrings/login.keyring") << "k";
    fs::create_directories(m_home / ".mozilla/firefox");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "missing 'path'"},
        {"Documents", "path must be absolute (or start with ~): Documents"},
        {"~/absent", fmt::format("cannot open {}/absent: No such file or directory", m_home.string())},
        {"/etc/hostname", "/etc/hostname is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)"},
        {"~/.aws/credentials", "refusing to read under '.aws' (credential store)"},
        // A link inside the area is judged by where it points.
        {"~/project/innocent/credentials", "refusing to read under '.aws' (credential store)"},
        {"~/.env.local", "refusing to read under '.env.local' (credential store)"},
        {"~/.local/share/keyrings/login.keyring", "refusing to read under '.local/share/keyrings' (credential store)"},
        {"~/.mozilla/firefox", "refusing to read under '.mozilla' (credential store)"},
        {data + "/BrekTerminal", fmt::format("refusing to read under {} (Brek's own state)",
                                             fs::canonical(fs::path(data) / "BrekTerminal").string())},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(refusal(raw), want) << raw;
    EXPECT_TRUE(path_check::is_credential_name("Keychains"));
    EXPECT_FALSE(path_check::is_credential_name(".SSH"));  // exact case
    EXPECT_FALSE(path_check::is_credential_name(".environment"));
}

TEST_F(PathCheck, ADestinationMayNotExistYetButCannotLeaveTheArea) {
    EXPECT_EQ(*path_check::destination("~/Documents/new/report.pdf"), m_home / "Documents" / "new" / "report.pdf");
    // Through a link to a credential store, even for a file that is not there yet.
    EXPECT_EQ(path_check::destination("~/project/innocent/config").error().message,
              "refusing to write under '.aws' (credential store)");
    EXPECT_EQ(path_check::destination("/etc/new.conf").error().message,
              "/etc/new.conf is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)");
    EXPECT_EQ(path_check::destination("~/.brek/hub.key").error().message,
              fmt::format("refusing to write under {}/.brek (Brek's own state)", m_home.string()));
}
