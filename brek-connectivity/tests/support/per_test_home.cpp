// Every connectivity test runs under a home of its own ("tests/home_fixture.h"),
// finds the environment as the previous test found it, and logs into its own
// TMPDIR.

#include "base/log.h"
#include "tests/home_fixture.h"

namespace {

[[maybe_unused]] const bool s_installed =
    (brek::testing::install_per_test_home(&brek::log::detail::reset_for_tests), true);

}  // namespace
