#include "central_stream/schema.h"

namespace brek::central_stream {

Result<void> create_tables(sql::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS cs_machines (id TEXT PRIMARY KEY, label TEXT, kind TEXT);"
        "INSERT OR IGNORE INTO cs_machines(id, label, kind) VALUES ('local', 'This Mac', 'local');");
}

}  // namespace brek::central_stream
