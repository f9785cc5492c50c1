#pragma once
// The Engineer and Manager role documents and the briefings built on them.
// Each document is the built-in role text, the shared rule blocks, then the
// user's own lines; it is written to ~/.brek/<role>.md and every coding agent
// is pointed at it by a marked block in its global instructions file, so even
// an agent started by hand finds its role.

#include "base/hook.h"
#include "house_rules/house_rules.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::role_docs {

// The built-in texts (used when the shipped defaults folder has no copy).
std::string_view engineer_fallback();
std::string_view manager_fallback();
std::string_view language_block();
std::string_view mesh_trust_block();
std::string_view add_rule_block();
std::string_view manager_reports_block();
std::string_view brek_routing_block();

// Where the built-in texts are looked up first; none uses the compiled-in ones.
// Defaults to the shipped defaults folder.
using DefaultsDir = std::optional<std::filesystem::path>;

// The rule blocks of a role, each "<begin>\n<text>\n<end>\n": language,
// mesh-trust and add-rule; for "manager" also manager-reports and brek-routing.
std::vector<std::string> role_blocks(std::string_view role, const DefaultsDir& defaults);
std::vector<std::string> role_blocks(std::string_view role);
// The Manager's blocks, for the standing helper agents' briefings.
std::vector<std::string> helper_role_blocks();

// Built-in text + blocks + the user's lines for the role.
std::string assembled_role(std::string_view role, std::string_view bundled_name, std::string_view fallback,
                           const DefaultsDir& defaults);
std::string assembled_role(std::string_view role, std::string_view bundled_name, std::string_view fallback);
// The assembled text of "engineer" or "manager".
std::string assembled_role(std::string_view role);

// Splits a hand-edited document once (telling the user), then writes the
// generated one; its path, or none (without HOME, or when nothing usable exists).
std::optional<std::filesystem::path> ensure_generated_role_file(std::string_view role, std::string_view bundled_name,
                                                                std::string_view fallback,
                                                                const DefaultsDir& defaults);
std::optional<std::filesystem::path> ensure_generated_role_file(std::string_view role, std::string_view bundled_name,
                                                                std::string_view fallback);
std::optional<std::filesystem::path> ensure_engineer_briefing_file();
std::optional<std::filesystem::path> ensure_manager_briefing_file();

// The marked block that points an agent at the two documents.
std::string pointer_block(const std::filesystem::path& engineer, const std::filesystem::path& manager);
// Puts the block into the file (replacing an earlier one); nothing when the
// file's folder does not exist or the file cannot be read as text.
void install_role_pointer(const std::filesystem::path& file, std::string_view block);
// Both documents, the pointer in ~/.claude/CLAUDE.md and ~/.codex/AGENTS.md,
// and the house-rules mirror. Run once when the core starts its services.
void ensure_role_docs_globally_reachable(const DefaultsDir& defaults);
void ensure_role_docs_globally_reachable();

// ---- briefings

// The text with the house rules that apply to the context between the
// user-rules markers, replacing an earlier such block.
std::string with_user_rules(std::string_view text, const house_rules::RuleCtx& ctx);

std::string engineer_briefing(const std::string& project);
std::string engineer_briefing_for(const std::string& project, const house_rules::RuleCtx& ctx);
std::string manager_briefing(const std::string& project, const std::optional<std::string>& handover_state);
// `now` is seconds since 1970 (the clock when none; a clock before 1970 counts as 0).
std::string manager_briefing_for(const std::string& project, const std::optional<std::string>& handover_state,
                                 const house_rules::RuleCtx& ctx, std::optional<int64_t> now = std::nullopt);

// The core brief of Brek's own project, kept by the memory layer; empty parts
// leave a briefing as built.
struct CoreBrief {
    std::function<void(const std::filesystem::path& folder)> write_core_file;
    std::function<std::string(const std::string& briefing)> insert_into_brief;
};
Hook<CoreBrief>& core_brief_hook();
// The top-level Manager's working folder: <app data>/manager.
std::optional<std::filesystem::path> manager_path();

}  // namespace brek::role_docs
