// The Managers' long-term memory: short values filed by category and key in
// the registry, kept apart from the layered project memory. Its catalogue
// entry stands with the memory tools'.

#include "mcp_handler/tools.h"

#include "base/json.h"
#include "base/text.h"
#include "session_log/operator.h"

#include <fmt/format.h>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;

// Only a JSON string counts; an empty one is a value like any other.
std::optional<std::string> text_arg(const json& arguments, std::string_view key) {
    return brek::json::text_member(arguments, key);
}

// A listed value shows its first 100 characters, counted as code points so a
// cut never splits one.
std::string first_100(std::string_view value) {
    const std::u32string chars = text::to_utf32(value);
    if (chars.size() <= 100) return std::string(value);
    return text::from_utf32(std::u32string_view(chars).substr(0, 100));
}

Result<std::string> store(const json& arguments) {
    const auto key = text_arg(arguments, "key");
    if (!key) return fail("missing 'key' for store");
    const auto category = text_arg(arguments, "category");
    if (!category) return fail("missing 'category' for store");
    const auto value = text_arg(arguments, "value");
    if (!value) return fail("missing 'value' for store");
    auto id = session_log::upsert_manager_memory(*key, *category, *value);
    if (!id) return fail("Failed to store memory: " + id.error().message);
    return fmt::format("Stored memory '{}' in category '{}' (id={}).", *key, *category, *id);
}

Result<std::string> query(const json& arguments) {
    const auto category = text_arg(arguments, "category");
    if (!category) return fail("missing 'category' for query");
    auto entries = *category == "all" ? session_log::list_all_manager_memory()
                                      : session_log::list_manager_memory(*category);
    if (!entries) return fail("Failed: " + entries.error().message);
    if (entries->empty()) return fmt::format("No memories found in category '{}'.", *category);
    std::string out = fmt::format("{} memories:\n", entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        if (i) out += '\n';
        out += fmt::format("[{}] {}/{}: {}", e.id, e.category, e.key, first_100(e.value));
    }
    return out;
}

Result<std::string> remove(const json& arguments) {
    const auto key = text_arg(arguments, "key");
    if (!key) return fail("missing 'key' for delete");
    const auto category = text_arg(arguments, "category");
    if (!category) return fail("missing 'category' for delete");
    auto removed = session_log::delete_manager_memory(*key, *category);
    if (!removed) return fail("Failed to delete memory: " + removed.error().message);
    if (!*removed) return fmt::format("No memory found with key '{}' in category '{}'.", *key, *category);
    return fmt::format("Deleted memory '{}' from category '{}'.", *key, *category);
}

Result<std::string> tool_ltm(const json& arguments) {
    const auto action = text_arg(arguments, "action");
    if (!action) return fail("missing 'action'");
    if (*action == "store") return store(arguments);
    if (*action == "query") return query(arguments);
    if (*action == "delete") return remove(arguments);
    return fail(fmt::format("Unknown ltm action: {}. Use store, query, or delete.", *action));
}

}  // namespace

void add_ltm_tools(ToolTable& table) {
    table.handler({"brek_ltm", "ltm"}, [](const CallContext&, const json& arguments) { return tool_ltm(arguments); });
}

}  // namespace brek::mcp_handler
