#include "role_docs/role_docs.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "mcp_handler/marked_block.h"
#include "role_split/role_split.h"
#include "session_log/projects.h"
#include "session_snapshot/page.h"
#include "session_tools/machines.h"
#include "user_notice/user_notice.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace brek::role_docs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "brek_core::mcp_handler";
constexpr std::string_view kPointerBegin = "<!-- brek:role-docs:begin -->";
constexpr std::string_view kPointerEnd = "<!-- brek:role-docs:end -->";
constexpr std::string_view kRulesBegin = "<!-- brek:user-rules:begin -->";
constexpr std::string_view kRulesEnd = "<!-- brek:user-rules:end -->";

Hook<CoreBrief> s_core_brief;

// HOME as the environment gives it; role files are never written into a
// stand-in folder when it is unset.
std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home);
}

struct BlockSpec {
    std::string_view name;
    std::string_view (*fallback)();
};

constexpr BlockSpec kShared[] = {
    {"language", language_block}, {"mesh-trust", mesh_trust_block}, {"add-rule", add_rule_block}};
constexpr BlockSpec kManagerOnly[] = {{"manager-reports", manager_reports_block},
                                      {"brek-routing", brek_routing_block}};

std::string block_of(const BlockSpec& spec, const DefaultsDir& defaults) {
    const std::string body = role_split::bundled_default_in(
        defaults, fmt::format("roles/blocks/{}.md", spec.name), spec.fallback());
    return fmt::format("<!-- brek:{}:begin -->\n{}\n<!-- brek:{}:end -->\n", spec.name, text::trim_end_unicode(body),
                       spec.name);
}

std::optional<fs::path> existing(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> role_blocks(std::string_view role, const DefaultsDir& defaults) {
    std::vector<std::string> out;
    for (const auto& spec : kShared) out.push_back(block_of(spec, defaults));
    if (role == "manager")
        for (const auto& spec : kManagerOnly) out.push_back(block_of(spec, defaults));
    return out;
}

std::vector<std::string> role_blocks(std::string_view role) { return role_blocks(role, role_split::bundle_defaults_dir()); }

std::vector<std::string> helper_role_blocks() { return role_blocks("manager"); }

std::string assembled_role(std::string_view role, std::string_view bundled_name, std::string_view fallback,
                           const DefaultsDir& defaults) {
    const std::string builtin = role_split::bundled_default_in(defaults, bundled_name, fallback);
    std::optional<std::string> overlay;
    if (auto home = home_dir())
        if (auto text = paths::read_file(role_split::overlay_path(*home, role))) overlay = std::move(*text);
    return role_split::assemble(builtin, role_blocks(role, defaults), overlay);
}

std::string assembled_role(std::string_view role, std::string_view bundled_name, std::string_view fallback) {
    return assembled_role(role, bundled_name, fallback, role_split::bundle_defaults_dir());
}

std::string assembled_role(std::string_view role) {
    if (role == "manager") return assembled_role("manager", "roles/manager.md", manager_fallback());
    return assembled_role("engineer", "roles/engineer.md", engineer_fallback());
}

std::optional<fs::path> ensure_generated_role_file(std::string_view role, std::string_view bundled_name,
                                                   std::string_view fallback, const DefaultsDir& defaults) {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    const auto paths = role_split::RolePaths::for_home(*home, role);
    const std::string builtin = role_split::bundled_default_in(defaults, bundled_name, fallback);

    auto migrated = role_split::migrate(role, paths, builtin);
    if (!migrated) {
        log::warn(kLog, "role docs: could not split ~/.brek/{}.md ({}); leaving it untouched", role,
                  migrated.error().message);
        return existing(paths.generated);
    }
    if (*migrated) {
        const auto& m = **migrated;
        log::info(kLog, "role docs: split ~/.brek/{}.md: {} default lines kept, {} changed or missing, {} of yours moved to {}",
                  role, m.split.kept, m.split.missing.size(), m.split.extra.size(), m.overlay_path.string());
        auto told = user_notice::dispatch_notify_user_from(
            std::nullopt, "brek-system", std::nullopt, "inbox", fmt::format("Your {} role file was split", role),
            fmt::format("Brek now keeps its own {} text in the app. Your lines are in {}. What changed: {}", role,
                        m.overlay_path.string(), m.report_path.string()),
            fmt::format("brek.role-split.{}", role));
        if (!told) log::warn(kLog, "role docs: split notice for {} not raised: {}", role, told.error().message);
    }

    const std::string text = assembled_role(role, bundled_name, fallback, defaults);
    if (auto written = role_split::write_generated(role, paths.generated, text); !written) {
        log::warn(kLog, "role docs: could not write ~/.brek/{}.md ({})", role, written.error().message);
        return existing(paths.generated);
    }
    return paths.generated;
}

std::optional<fs::path> ensure_generated_role_file(std::string_view role, std::string_view bundled_name,
                                                   std::string_view fallback) {
    return ensure_generated_role_file(role, bundled_name, fallback, role_split::bundle_defaults_dir());
}

std::optional<fs::path> ensure_engineer_briefing_file() {
    return ensure_generated_role_file("engineer", "roles/engineer.md", engineer_fallback());
}

std::optional<fs::path> ensure_manager_briefing_file() {
    return ensure_generated_role_file("manager", "roles/manager.md", manager_fallback());
}

std::string pointer_block(const fs::path& engineer, const fs::path& manager) {
    return fmt::format(
        "{}\n# Brek role\n\nIf you are working as an agent on one of this user's projects, read `{}` first — it is your "
        "Engineer role: which tools to prefer, how to reach other agents, when to call out for a human, and the report "
        "shape to use (numbered goals, numbers with n, no commentary). If you have been made a project's Manager, read "
        "`{}` instead.\n{}\n",
        kPointerBegin, engineer.string(), manager.string(), kPointerEnd);
}

void install_role_pointer(const fs::path& file, std::string_view block) {
    std::error_code ec;
    // An agent program that is not installed gets no file of ours.
    if (!fs::is_directory(file.parent_path(), ec)) return;
    std::string text;
    if (fs::exists(file, ec)) {
        auto read = paths::read_file(file);
        if (!read) {
            log::warn(kLog, "role docs: cannot read {} ({}) — leaving it untouched", file.string(),
                      system_text(read.error()));
            return;
        }
        if (!text::is_valid_utf8(*read)) {
            log::warn(kLog, "role docs: cannot read {} (not UTF-8) — leaving it untouched", file.string());
            return;
        }
        text = std::move(*read);
    }
    const std::string next = mcp_handler::upsert_block_text(text, kPointerBegin, kPointerEnd, block);
    if (next == text) return;
    // Written whole (temporary file and rename), so a crash never leaves the user's instructions half-written.
    if (auto w = paths::write_atomic(file, next, 0644); !w)
        log::warn(kLog, "role docs: could not write {} ({})", file.string(), w.error().message);
}

void ensure_role_docs_globally_reachable(const DefaultsDir& defaults) {
    const auto engineer = ensure_generated_role_file("engineer", "roles/engineer.md", engineer_fallback(), defaults);
    if (!engineer) return;
    const auto manager = ensure_generated_role_file("manager", "roles/manager.md", manager_fallback(), defaults);
    if (!manager) return;
    const auto home = home_dir();
    if (!home) return;
    const std::string block = pointer_block(*engineer, *manager);
    install_role_pointer(*home / ".claude" / "CLAUDE.md", block);
    install_role_pointer(*home / ".codex" / "AGENTS.md", block);
    house_rules::write_mirror();
}

void ensure_role_docs_globally_reachable() { ensure_role_docs_globally_reachable(role_split::bundle_defaults_dir()); }

// ---- briefings

std::string with_user_rules(std::string_view text, const house_rules::RuleCtx& ctx) {
    if (auto block = house_rules::brief_block(ctx)) {
        std::string b(text::trim_end_unicode(*block));
        return mcp_handler::upsert_block_text(text, kRulesBegin, kRulesEnd, b + "\n");
    }
    return std::string(text);
}

std::string engineer_briefing_for(const std::string& project, const house_rules::RuleCtx& ctx) {
    return fmt::format("🔧 **You are an Engineer on project \"{}\".**\n\n{}", project,
                       with_user_rules(assembled_role("engineer"), ctx));
}

std::string engineer_briefing(const std::string& project) {
    return engineer_briefing_for(project, house_rules::RuleCtx::for_new_session(project, "local", std::nullopt));
}

std::optional<fs::path> manager_path() {
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    return *dir / "manager";
}

Hook<CoreBrief>& core_brief_hook() { return s_core_brief; }

std::string manager_briefing_for(const std::string& project, const std::optional<std::string>& handover_state,
                                 const house_rules::RuleCtx& ctx, std::optional<int64_t> now_in) {
    int64_t now = now_in.value_or(
        duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (now < 0) now = 0;
    std::string header;
    if (handover_state) {
        header = fmt::format(
            "_You are the **new** Manager for project \"{}\". Your predecessor is standing down (context full) — take "
            "over from here. After your first tool call Brek sends you the old Manager's session id: read what you "
            "need from it, then close it yourself with `close_session`. Brek does not close it for you. Its history "
            "stays searchable with `session_history`._\n\n_**Voice:** if Voice Mode is on, claim the voice right after "
            "that close: call `voice` with `action: \"start\"` (as yourself). Closing the old Manager frees the floor, "
            "and the user's words reach nobody until you take it (there is no `voice` `request`: `start` is how you "
            "take it). Then check `voice` `status`: the floor owner must be your id. If Voice Mode is off, do "
            "nothing._\n\n_Handed over at {} ({} UTC), by the clock at handover. Any time or \"now\" in the handover "
            "state below is as of then. You may read this hours later (a relaunch or /resume), so run `date` before "
            "acting on the time of day._\n\n",
            project, session_snapshot::format_local_minute(double(now)),
            session_tools::format_unix_minute(double(now)));
    }
    std::string briefing = fmt::format("{}👔 **You are the Manager for project \"{}\".**\n\n{}", header, project,
                                       with_user_rules(assembled_role("manager"), ctx));
    if (handover_state) briefing += "\n\n---\n\n**Handover state from your predecessor:**\n\n" + *handover_state;

    auto core = s_core_brief.get();
    if (!core || !core->write_core_file || !core->insert_into_brief) return briefing;
    const auto folder = manager_path();
    if (!folder) return briefing;
    const auto top = central_stream::active_project_id_for_ref(folder->string());
    if (!top) return briefing;
    const auto mine = central_stream::enabled() ? central_stream::cs_project_id_for_name(project)
                                                : session_log::project_id_for_name(project);
    if (!mine || *mine != *top) return briefing;
    core->write_core_file(*folder);
    return core->insert_into_brief(briefing);
}

std::string manager_briefing(const std::string& project, const std::optional<std::string>& handover_state) {
    return manager_briefing_for(project, handover_state,
                                house_rules::RuleCtx::for_new_session(project, "local", std::nullopt));
}

}  // namespace brek::role_docs
