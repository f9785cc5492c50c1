// Every core test runs under a home of its own ("tests/home_fixture.h"); the
// terminal layer keeps no state of its own between tests, only the logger's
// files under the last test's TMPDIR.

#include "base/log.h"
#include "tests/home_fixture.h"

namespace {

[[maybe_unused]] const bool s_installed =
    (brek::testing::install_per_test_home(&brek::log::detail::reset_for_tests), true);

}  // namespace
