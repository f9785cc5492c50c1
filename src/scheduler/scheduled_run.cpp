#include "scheduler/scheduled_run.h"

namespace brek::scheduler {

bool is_scheduled_run(std::string_view name) {
    if (!name.starts_with("sched-")) return false;
    name.remove_prefix(6);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    return digits == name.size() || name[digits] == '-';
}

}  // namespace brek::scheduler
