// Between tests, the memory layer's process-wide state goes back to how a
// fresh process finds it: the notes store's clock, picture embedder, hold
// readings, voice tracking and pending kick.

#include "notes/notes.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_memory_state() { notes::detail::reset(); }

const ResetBetweenTests s_reset(&reset_memory_state);

}  // namespace
}  // namespace brek::testing
