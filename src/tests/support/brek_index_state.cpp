// Between tests, the code index's pass flags, folder-pass record, cached
// edge count and sidecar bookkeeping go back to a fresh process's.

#include "house_rule_watch/house_rule_watch.h"
#include "house_rules/house_rules.h"
#include "machine_load/machine_load.h"
#include "rune/indexing.h"
#include "rune/status.h"
#include "rune_store/vectors.h"
#include "tests/home_fixture.h"
#include "whatsapp_outbox/whatsapp_outbox.h"

namespace brek::testing {
namespace {

void reset_index_state() {
    rune::detail::reset_indexing();
    rune::detail::reset_edge_count_cache();
    rune::detail::reset_sidecar_state();
    house_rules::detail::reset_caches();
    house_rule_watch::detail::reset();
    house_rule_watch::set_interrupter({});
    whatsapp_outbox::subscribe_hook().clear();
    machine_load::detail::reset();
}

const ResetBetweenTests s_reset(&reset_index_state);

}  // namespace
}  // namespace brek::testing
