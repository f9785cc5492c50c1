// The connectivity library's version marker; its modules live beside this file.
#include "connectivity.h"

namespace brek::connectivity {

const char* version() { return "0.1.0"; }

}  // namespace brek::connectivity
