// The apps' tools join the tool server's table when the library loads.

#include "health/health.h"
#include "notes/notes.h"
#include "screens/screens.h"

namespace {

const bool s_installed = (brek::screens::install_tools(), brek::health::install_tools(), brek::notes::install_tool(), true);

}  // namespace
