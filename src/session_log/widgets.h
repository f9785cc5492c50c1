#pragma once
// Titled tiles of the dashboard. Their content is an opaque data text that the
// application and the daily digest write by title.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brek::session_log {

struct DashboardWidget {
    int64_t id = 0;
    std::string widget_type;
    std::string title;
    std::string data;
    int32_t position = 0;
    std::string width;
    double updated_at = 0;
};

// Every widget by position, then id.
Result<std::vector<DashboardWidget>> list_dashboard_widgets();
// Writes the widget of that title (its id stays when it exists); gives its id.
Result<int64_t> upsert_dashboard_widget(const std::string& widget_type, const std::string& title,
                                        const std::string& data, int32_t position, const std::string& width);
// Number of rows deleted.
Result<int64_t> remove_dashboard_widget(const std::string& title);
Result<int64_t> clear_dashboard_widgets();

}  // namespace brek::session_log
