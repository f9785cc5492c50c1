// Between tests, the apps layer's slots go back to how a fresh process finds
// them: no scheduler behind the agent passes, no app tools in the tool table.

#include "mcp_handler/apps_tools.h"
#include "screens/screens.h"
#include "tests/home_fixture.h"

namespace brek::testing {
namespace {

void reset_pages_state() {
    screens::app_log::SCHEDULER.clear();
    mcp_handler::APPS_TOOLS.clear();
}

const ResetBetweenTests s_reset(&reset_pages_state);

}  // namespace
}  // namespace brek::testing
