#pragma once
// The tool table: every tool group adds its catalogue entries at their
// catalogue positions and its handler under every name agents may call it by.
// A handler gets the call's context (who calls, through which door, relayed
// for which Mac) beside the arguments exactly as they came.
//
// A group lives in its own file (tools_<group>.cpp) and exposes one
// `add_<group>_tools(ToolTable&)`; tool_table() calls each once.

#include "base/error.h"
#include "base/hook.h"
#include "session_log/record.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brek::mcp_handler {

// What a request's entry point knows of the caller beyond the request text.
struct RequestSource {
    // A front door proved the calling process and stamped from_session_id from
    // that proof (and refused any other claim), so the id is not merely asserted.
    bool proven = false;
    pid_t pid = 0;  // the proven calling process, when a front door found one
    // The path's category (POST /mcp/<category>); accepted and not used for routing.
    std::string category;
};

// One tool call as its handler sees it.
class CallContext {
public:
    CallContext(std::string_view tool, std::optional<int64_t> caller_id, const RequestSource& source,
                std::string origin_machine)
        : m_tool(tool), m_caller_id(caller_id), m_source(source), m_origin_machine(std::move(origin_machine)) {}

    // The name the tool was called by (any accepted form).
    std::string_view tool() const { return m_tool; }
    // The calling session: from_session_id when a whole number, mapped to the
    // session's canonical id. Handlers that also take numeric text read it
    // with optional_id(arguments, "from_session_id").
    std::optional<int64_t> caller_id() const { return m_caller_id; }
    // The caller's row, read on first use (none without an id, a row, or when the read fails).
    const std::optional<session_log::TmuxSessionRecord>& caller() const;
    // True when a front door proved the calling process (see RequestSource).
    bool proven() const { return m_source.proven; }
    pid_t pid() const { return m_source.pid; }
    std::string_view category() const { return m_source.category; }
    // The fleet name of the Mac that relayed this call; empty for a call made on this Mac.
    std::string_view origin_machine() const { return m_origin_machine; }
    bool relayed() const { return !m_origin_machine.empty(); }

private:
    std::string_view m_tool;
    std::optional<int64_t> m_caller_id;
    const RequestSource& m_source;
    std::string m_origin_machine;
    mutable bool m_row_read = false;
    mutable std::optional<session_log::TmuxSessionRecord> m_row;
};

using ToolHandler = std::function<Result<std::string>(const CallContext& call, const nlohmann::json& arguments)>;
using EntryBuilder = std::function<nlohmann::json()>;

class ToolTable {
public:
    // The catalogue entry at its 1-based position, built afresh for each tools/list.
    void entry(int position, EntryBuilder build);
    // The handler under every accepted name (matched whole, byte for byte).
    void handler(std::initializer_list<std::string_view> names, ToolHandler handler);

    // The handler of a name; null when no tool answers to it.
    const ToolHandler* find(std::string_view name) const;
    // The catalogue in position order, less entries whose builder answered null.
    std::vector<nlohmann::json> catalogue() const;
    // Positions and names that two groups claimed (the first claim stands); empty when the table is sound.
    const std::vector<std::string>& conflicts() const { return m_conflicts; }

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::map<int, EntryBuilder> m_entries;
    std::unordered_map<std::string, ToolHandler, NameHash, std::equal_to<>> m_handlers;
    std::vector<std::string> m_conflicts;
};

// The table of every group, built on first use.
const ToolTable& tool_table();

// The groups.
void add_messaging_tools(ToolTable& table);
void add_lifecycle_tools(ToolTable& table);
void add_user_tools(ToolTable& table);
void add_memory_tools(ToolTable& table);
void add_memory_ops_tools(ToolTable& table);
void add_standing_tools(ToolTable& table);
void add_knowledge_tools(ToolTable& table);
void add_mac_tools(ToolTable& table);
void add_setup_tools(ToolTable& table);
void add_gate_tools(ToolTable& table);
void add_session_tools(ToolTable& table);
void add_goals_tools(ToolTable& table);
void add_journal_tools(ToolTable& table);
void add_ltm_tools(ToolTable& table);
void add_code_search_tools(ToolTable& table);
void add_house_rule_tools(ToolTable& table);
void add_research_tools(ToolTable& table);

// Handlers whose work lives in a layer above the tool server: that layer
// installs them when it is linked; until then their calls are refused.
extern Hook<ToolHandler> GOALS_TOOL;
extern Hook<ToolHandler> JOURNAL_TOOL;
extern Hook<ToolHandler> RESEARCH_TOOL;
extern Hook<ToolHandler> HANDOVER_TOOL;
extern Hook<ToolHandler> REST_TOOL;
// A handler that calls what is installed in the slot, or refuses with `missing`.
ToolHandler installed_handler(const Hook<ToolHandler>& slot, std::string missing);
void add_specialist_tools(ToolTable& table);
void add_screen_tools(ToolTable& table);
void add_health_tools(ToolTable& table);
void add_notes_tools(ToolTable& table);
void add_secret_tools(ToolTable& table);
void add_screenshot_tools(ToolTable& table);
void add_mac_files_tools(ToolTable& table);
void add_preview_tools(ToolTable& table);
void add_notice_tools(ToolTable& table);
void add_delegation_tools(ToolTable& table);
void add_receipt_tools(ToolTable& table);
void add_inbox_tools(ToolTable& table);
void add_history_tools(ToolTable& table);
void add_project_tools(ToolTable& table);
void add_chat_tools(ToolTable& table);
void add_transfer_tools(ToolTable& table);
void add_schedule_tools(ToolTable& table);
void add_voice_tools(ToolTable& table);
void add_mlx_server_tools(ToolTable& table);
void add_upkeep_tools(ToolTable& table);
void add_mac_exec_tools(ToolTable& table);
void add_web_tools(ToolTable& table);
void add_app_tools(ToolTable& table);

}  // namespace brek::mcp_handler
