#include "agent_permissions/agent_permissions.h"

#include "base/env.h"
#include "base/paths.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace brek::agent_permissions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerText =
    "Brek agents ask for permission. Delete this file to give them full permissions.\n";

std::optional<fs::path> marker_path() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".brek" / "agent_permissions.ask";
}

}  // namespace

bool full_permissions() {
    if (auto v = env::value("BREK_AGENT_PERMISSIONS")) {
        if (*v == "1" || *v == "on" || *v == "full") return true;
        if (*v == "0" || *v == "ask" || *v == "off") return false;
    }
    const auto marker = marker_path();
    if (!marker) return true;
    struct stat st {};
    // Any failure to reach the marker counts as its absence.
    return ::stat(marker->c_str(), &st) != 0;
}

Result<void> set_full_permissions(bool on) {
    const auto marker = marker_path();
    if (!marker) {
        if (on) return {};
        return fail("cannot make agents ask for permission: HOME is not set, so no marker file can record it");
    }
    if (on) {
        std::error_code ec;
        fs::remove(*marker, ec);
        if (ec) return fail("cannot remove " + marker->string() + ": " + ec.message());
        return {};
    }
    BREK_TRY_VOID(paths::create_folders(marker->parent_path()));
    return paths::write_atomic(*marker, kMarkerText, 0600);
}

std::string_view flag_for(std::string_view agent_kind, bool full) {
    if (!full) return {};
    if (agent_kind == "claude" || agent_kind == "agy") return "--dangerously-skip-permissions";
    if (agent_kind == "codex") return "--dangerously-bypass-approvals-and-sandbox";
    return {};
}

std::string flag_suffix(std::string_view agent_kind, bool full) {
    const auto flag = flag_for(agent_kind, full);
    if (flag.empty()) return {};
    return " " + std::string(flag);
}

}  // namespace brek::agent_permissions
