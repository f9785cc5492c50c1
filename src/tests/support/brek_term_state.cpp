// Every core test runs under a home of its own ("tests/home_fixture.h"); the
// terminal layer keeps no state of its own between tests, only the logger's
// files under the last test's TMPDIR.

#include "base/log.h"
#include "tests/home_fixture.h"

namespace {

const brek::testing::ResetBetweenTests s_reset(&brek::log::detail::reset_for_tests);

}  // namespace
