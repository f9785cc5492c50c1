// The apps' tools join the tool server's table when the library loads.

#include "screens/screens.h"

namespace {

const bool s_installed = (brek::screens::install_tools(), true);

}  // namespace
