#include "session_snapshot/schema.h"

namespace brek::session_snapshot {

Result<void> create_table(sql::Connection&) { return {}; }

}  // namespace brek::session_snapshot
