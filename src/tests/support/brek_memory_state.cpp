// Between tests, the memory layer's process-wide state goes back to how a
// fresh process finds it: no fleet peer test installed.

#include "goals/goals.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_memory_state() { goals::set_peer_test(nullptr); }

const ResetBetweenTests s_reset(&reset_memory_state);

}  // namespace
}  // namespace brek::testing
