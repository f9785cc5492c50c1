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
    for (const auto& [position, build] : m_entries) out.push_back(build());
    return out;
}

const ToolTable& tool_table() {
    static const ToolTable table = [] {
        ToolTable t;
        add_messaging_tools(t);
        add_gate_tools(t);
        add_session_tools(t);
        add_notice_tools(t);
        add_delegation_tools(t);
        add_receipt_tools(t);
        add_inbox_tools(t);
        add_history_tools(t);
        add_project_tools(t);
        for (const auto& conflict : t.conflicts()) log::error("brek_core::mcp_handler", "tool table: {}", conflict);
        return t;
    }();
    return table;
}

}  // namespace brek::mcp_handler
