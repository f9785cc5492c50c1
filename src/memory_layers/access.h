#pragma once
// Who may see which memory row, and how: as it is, only as an availability
// window, as it is with the read logged, or not at all. The reader is always
// the calling session as the tool server proved it, never a name from the
// call's arguments.

#include <cstdint>
#include <optional>
#include <string>

namespace brek::memory_layers {

enum class Reader { TopManager, ProjectManager, Engineer };

struct RowView {
    std::string layer;
    std::string kind;
    std::string sensitivity;
    int64_t project_id = 0;
    std::optional<std::string> slot_key;
};

enum class Access { Open = 0, AvailabilityOnly = 1, Sensitive = 2, NotReadable = 3 };

// `user_project_id` is -1 when unknown; so is an Engineer's project.
Access access(Reader reader, int64_t reader_project_id, const RowView& row, int64_t user_project_id);
// As access, but normal facts of other projects are readable through the memory tool.
Access tool_access(Reader reader, int64_t reader_project_id, const RowView& row, int64_t user_project_id);
bool is_work_slice(const RowView& row);

}  // namespace brek::memory_layers
