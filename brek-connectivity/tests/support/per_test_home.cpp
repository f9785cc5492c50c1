// Every connectivity test runs under a home of its own ("tests/home_fixture.h"),
// finds the environment as the previous test found it, and logs into its own
// TMPDIR.

#include "base/log.h"
#include "tests/home_fixture.h"

namespace {

const brek::testing::ResetBetweenTests s_reset(&brek::log::detail::reset_for_tests);

}  // namespace
