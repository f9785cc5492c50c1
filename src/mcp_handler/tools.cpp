#include "mcp_handler/tools.h"

#include "base/log.h"
#include "session_log/records.h"

namespace brek::mcp_handler {

const std::optional<session_log::TmuxSessionRecord>& CallContext::caller() const {
    if (!m_row_read) {
        m_row_read = true;
        if (m_caller_id) {
            // A failed read counts as no row: the call goes on without its caller's row.
            if (auto row = session_log::load_session(*m_caller_id); row && *row) m_row = std::move(**row);
        }
    }
    return m_row;
}

void ToolTable::entry(int position, EntryBuilder build) {
    if (!m_entries.emplace(position, std::move(build)).second)
        m_conflicts.push_back("catalogue position " + std::to_string(position) + " taken twice");
}

void ToolTable::handler(std::initializer_list<std::string_view> names, ToolHandler handler) {
    for (std::string_view name : names) {
        if (!m_handlers.emplace(std::string(name), handler).second)
            m_conflicts.push_back("tool name '" + std::string(name) + "' taken twice");
    }
}

const ToolHandler* ToolTable::find(std::string_view name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second;
}

std::vector<nlohmann::json> ToolTable::catalogue() const {
    std::vector<nlohmann::json> out;
    out.reserve(m_entries.size());
    // A builder answers null while the layer behind its tool has not started.
    for (const auto& [position, build] : m_entries)
        if (auto entry = build(); !entry.is_null()) out.push_back(std::move(entry));
    return out;
}

ToolHandler installed_handler(const Hook<ToolHandler>& slot, std::string missing) {
    return [&slot, missing = std::move(missing)](const CallContext& call,
                                                  const nlohmann::json& arguments) -> Result<std::string> {
        const auto handler = slot.get();
        if (!handler || !*handler) return fail(missing);
        return (*handler)(call, arguments);
    };
}

const ToolTable& tool_table() {
    static const ToolTable table = [] {
        ToolTable t;
        add_messaging_tools(t);
        add_lifecycle_tools(t);
        add_user_tools(t);
        add_memory_tools(t);
        add_memory_ops_tools(t);
        add_standing_tools(t);
        add_knowledge_tools(t);
        add_mac_tools(t);
        add_setup_tools(t);
        add_gate_tools(t);
        add_session_tools(t);
        add_goals_tools(t);
        add_journal_tools(t);
        add_specialist_tools(t);
        add_screen_tools(t);
        add_health_tools(t);
        add_notes_tools(t);
        add_secret_tools(t);
        add_screenshot_tools(t);
        add_mac_files_tools(t);
        add_preview_tools(t);
        add_notice_tools(t);
        add_delegation_tools(t);
        add_receipt_tools(t);
        add_inbox_tools(t);
        add_history_tools(t);
        add_project_tools(t);
        add_chat_tools(t);
        add_transfer_tools(t);
        add_schedule_tools(t);
        add_ltm_tools(t);
        add_code_search_tools(t);
        add_house_rule_tools(t);
        add_research_tools(t);
        add_voice_tools(t);
        add_mlx_server_tools(t);
        add_upkeep_tools(t);
        add_mac_exec_tools(t);
        add_web_tools(t);
        add_app_tools(t);
        for (const auto& conflict : t.conflicts()) log::error("brek_core::mcp_handler", "tool table: {}", conflict);
        return t;
    }();
    return table;
}

}  // namespace brek::mcp_handler
