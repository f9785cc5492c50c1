#include "pages/pages.h"

namespace brek::pages {

Result<void> create_table(sql::Connection&) { return {}; }

}  // namespace brek::pages
