// Between tests, the code index's pass flags, folder-pass record and cached
// edge count go back to a fresh process's.

#include "rune/indexing.h"
#include "rune/status.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_index_state() {
    rune::detail::reset_indexing();
    rune::detail::reset_edge_count_cache();
}

const ResetBetweenTests s_reset(&reset_index_state);

}  // namespace
}  // namespace brek::testing
