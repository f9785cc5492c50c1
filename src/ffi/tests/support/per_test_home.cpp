// Every flat-interface test runs under a home of its own
// ("tests/home_fixture.h") and finds the environment as the previous test
// found it.

#include "tests/home_fixture.h"

namespace {

const brek::testing::ResetBetweenTests s_reset;

}  // namespace
