#pragma once
// Runs a Python sqlite3 script on sessions.db in a separate process and gives
// what it prints. The library carries its own SQLite; a second copy in this
// process would share the file's POSIX locks unknowingly, and closing it could
// drop the library's locks and shared-memory index under it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace brek::testing {

inline std::string python_sql(const std::filesystem::path& db_path, const std::string& script) {
    ::setenv("BREK_TEST_DB", db_path.c_str(), 1);
    const std::string program = "import os, sqlite3\nc = sqlite3.connect(os.environ['BREK_TEST_DB'], timeout=5)\n" +
                                script + "\nc.commit()\nc.close()\n";
    const auto file = std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                      ("brek-sql-" + std::to_string(::getpid()) + ".py");
    { std::ofstream(file) << program; }
    std::string out;
    if (FILE* p = ::popen(("python3 " + file.string()).c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << program;
    }
    std::filesystem::remove(file);
    return out;
}

}  // namespace brek::testing
