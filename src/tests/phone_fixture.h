#pragma once
// A private sessions.db (RegistryTest) plus the brek folder's files of the
// phone link: written, read back and their permission bits.

#include "tests/registry_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brek::testing {

class PhoneTest : public RegistryTest {
protected:
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(m_dir / ".brek");
        std::ofstream(m_dir / ".brek" / name) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(m_dir / ".brek" / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    unsigned mode(const std::string& name) {
        struct stat st {};
        return ::stat((m_dir / ".brek" / name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
};

}  // namespace brek::testing
