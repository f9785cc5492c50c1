#include "session_log/widgets.h"

#include "session_log/db.h"

namespace brek::session_log {

Result<std::vector<DashboardWidget>> list_dashboard_widgets() {
    auto ro = BREK_TRY(shared_ro());
    auto stmt = BREK_TRY(ro.prepare("SELECT id, widget_type, title, data, position, width, updated_at "
                                    "FROM dashboard_widgets ORDER BY position ASC, id ASC"));
    std::vector<DashboardWidget> out;
    while (BREK_TRY(stmt.step())) {
        DashboardWidget w;
        w.id = stmt.int64(0);
        w.widget_type = BREK_TRY(text_lossy(stmt, 1));
        w.title = BREK_TRY(text_lossy(stmt, 2));
        w.data = BREK_TRY(text_lossy(stmt, 3));
        w.position = static_cast<int32_t>(stmt.int64(4));
        w.width = BREK_TRY(text_lossy(stmt, 5));
        w.updated_at = stmt.real(6);
        out.push_back(std::move(w));
    }
    return out;
}

Result<int64_t> upsert_dashboard_widget(const std::string& widget_type, const std::string& title,
                                        const std::string& data, int32_t position, const std::string& width) {
    auto rw = BREK_TRY(shared_rw());
    // RETURNING gives the row's id on the update path too, where last_insert_rowid would not.
    auto stmt = BREK_TRY(rw->prepare(
        "INSERT INTO dashboard_widgets (widget_type, title, data, position, width, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(title) DO UPDATE SET widget_type = excluded.widget_type, "
        "data = excluded.data, position = excluded.position, width = excluded.width, updated_at = excluded.updated_at "
        "RETURNING id"));
    BREK_TRY_VOID(stmt.bind_all(widget_type, title, data, int64_t{position}, width, unix_timestamp()));
    if (!BREK_TRY(stmt.step())) return fail("dashboard widget upsert returned no row");
    const int64_t id = stmt.int64(0);
    BREK_TRY_VOID(stmt.run());
    return id;
}

Result<int64_t> remove_dashboard_widget(const std::string& title) {
    auto rw = BREK_TRY(shared_rw());
    return static_cast<int64_t>(BREK_TRY(rw->execute("DELETE FROM dashboard_widgets WHERE title = ?1", title)));
}

Result<int64_t> clear_dashboard_widgets() {
    auto rw = BREK_TRY(shared_rw());
    return static_cast<int64_t>(BREK_TRY(rw->execute("DELETE FROM dashboard_widgets")));
}

}  // namespace brek::session_log
