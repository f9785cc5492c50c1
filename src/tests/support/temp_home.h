#pragma once
// A private HOME (and XDG data folder) for one test, removed afterwards, with
// the environment put back. Every core test that touches sessions.db or
// ~/.brek builds its world here.

#include "tests/home_fixture.h"

#include <filesystem>

namespace brek::testing {

class TempHome : public TestHome {
public:
    const std::filesystem::path& path() const { return home(); }
};

}  // namespace brek::testing
