#pragma once
// The Managers' own stores: a key-value memory grouped by category, a task
// list with due times and outcomes, and the log of conversation lines with the
// user (also those held by phone).

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::session_log {

struct ManagerMemoryEntry {
    int64_t id = 0;
    std::string key;
    std::string category;
    std::string value;
    double created_at = 0;
    double updated_at = 0;
};

struct ManagerTask {
    int64_t id = 0;
    std::string title;
    std::optional<std::string> instruction;
    std::optional<std::string> project;
    std::optional<std::string> operator_name;
    std::string status;
    std::optional<double> due_at;
    double created_at = 0;
    std::optional<double> completed_at;
    std::optional<std::string> result_summary;
};

struct ManagerConversation {
    int64_t id = 0;
    std::string role;
    std::string content;
    std::optional<std::string> source;
    std::optional<std::string> tool_calls;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> phone_number;
    std::optional<std::string> channel;
    double created_at = 0;
};

Result<std::optional<ManagerMemoryEntry>> get_manager_memory(const std::string& key, const std::string& category);
Result<std::vector<ManagerMemoryEntry>> list_manager_memory(const std::string& category);
Result<std::vector<ManagerMemoryEntry>> list_all_manager_memory();
Result<int64_t> upsert_manager_memory(const std::string& key, const std::string& category, const std::string& value);
Result<bool> delete_manager_memory(const std::string& key, const std::string& category);

Result<std::vector<ManagerTask>> list_manager_tasks(const std::optional<std::string>& status, int64_t limit);
Result<int64_t> insert_manager_task(const std::string& title, const std::optional<std::string>& instruction,
                                    const std::optional<std::string>& project,
                                    const std::optional<std::string>& operator_name, const std::string& status,
                                    std::optional<double> due_at);
Result<void> update_manager_task(int64_t id, const std::string& status, const std::optional<std::string>& operator_name,
                                 const std::optional<std::string>& result_summary);
Result<std::vector<ManagerTask>> due_manager_tasks();

Result<std::vector<ManagerConversation>> list_manager_conversations(int64_t limit);
Result<std::vector<ManagerConversation>> list_manager_conversations_by_phone(const std::string& phone, int64_t limit);
Result<int64_t> insert_manager_conversation(const std::string& role, const std::string& content,
                                            const std::optional<std::string>& source = std::nullopt,
                                            const std::optional<std::string>& tool_calls = std::nullopt,
                                            const std::optional<std::string>& tool_call_id = std::nullopt,
                                            const std::optional<std::string>& phone_number = std::nullopt,
                                            const std::optional<std::string>& channel = std::nullopt);
Result<int64_t> prune_manager_conversations(double cutoff);
Result<int64_t> prune_manager_conversations_keep_latest(int64_t keep);

}  // namespace brek::session_log
