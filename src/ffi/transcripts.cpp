#include "brek_transcripts.h"

#include "context_window/context_window.h"
#include "ffi/conventions.h"
#include "file_changes/file_changes.h"
#include "transcript_ingest/usage.h"

extern "C" BREK_EXPORT uint8_t brek_session_usage(int64_t id, SessionUsage* record) {
    return brek::ffi::guard([&]() -> uint8_t {
        if (!record) return 0;
        const auto usage = brek::transcript_ingest::usage_for(id);
        if (!usage) return 0;
        record->tokens = usage->tokens;
        record->window = usage->window;
        record->percent = usage->fraction;
        record->updated_at = usage->at;
        record->has_percent = usage->from_status_line ? 1 : 0;
        return 1;
    });
}

extern "C" BREK_EXPORT int64_t brek_context_window(const char* agent_kind, const char* model, int64_t reported) {
    return brek::ffi::guard([&]() -> int64_t {
        const std::string kind = brek::ffi::arg_text_lossy(agent_kind).value_or("");
        const std::string name = brek::ffi::arg_text_lossy(model).value_or("");
        return brek::context_window::window_for(kind, name, reported > 0 ? std::optional<int64_t>(reported) : std::nullopt);
    });
}

extern "C" BREK_EXPORT char* brek_file_changes(int64_t id) {
    return brek::ffi::guard([&]() -> char* { return brek::ffi::cstring_or_null(brek::file_changes::changes_json(id)); });
}

extern "C" BREK_EXPORT int64_t brek_file_changes_count(int64_t id) {
    return brek::ffi::guard([&]() -> int64_t { return brek::file_changes::changed_file_count(id); });
}
