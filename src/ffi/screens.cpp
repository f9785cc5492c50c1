// The apps' tools join the tool server's table when the library loads.

#include "health/health.h"
#include "screens/screens.h"

namespace {

const bool s_installed = (brek::screens::install_tools(), brek::health::install_tools(), true);

}  // namespace
