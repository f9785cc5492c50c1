#include "memory_layers/memory_layers.h"

#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <filesystem>

namespace brek::memory_layers {
namespace {

// In this order; every error (the column exists) is ignored.
constexpr std::array<std::string_view, 14> kLayerColumns = {
    "layer TEXT",
    "slot_key TEXT",
    "kind TEXT",
    "valid_from REAL",
    "valid_until REAL",
    "supersedes INTEGER",
    "superseded_by INTEGER",
    "status TEXT NOT NULL DEFAULT 'confirmed'",
    "sensitivity TEXT NOT NULL DEFAULT 'normal'",
    "source_ref TEXT",
    "written_by INTEGER",
    "last_used_at REAL",
    "origin TEXT",
    "embed_v INTEGER",
};

constexpr std::string_view kLinksSchema =
    "CREATE TABLE IF NOT EXISTS memory_links ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "older_id INTEGER NOT NULL, "
    "newer_id INTEGER NOT NULL, "
    "kind TEXT NOT NULL, "
    "part TEXT, "
    "of_parts INTEGER, "
    "status TEXT NOT NULL DEFAULT 'proposed', "
    "cosine REAL, "
    "proposed_at REAL, "
    "decided_by INTEGER, "
    "decided_at REAL, "
    "note TEXT);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_memory_links_key ON memory_links(older_id, newer_id, kind, COALESCE(part, "
    "''));"
    "CREATE INDEX IF NOT EXISTS idx_memory_links_older ON memory_links(older_id, status);";

// The table name is written into statement text (SQLite cannot bind names),
// so only a plain identifier is accepted.
bool plain_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

bool resolve_enabled(std::optional<std::string_view> value, bool default_value) {
    if (!value) return default_value;
    const auto v = machine::trim(*value);
    if (v == "1" || v == "on" || v == "true") return true;
    if (v == "0" || v == "off" || v == "false") return false;
    return default_value;
}

bool enabled() {
    bool marker = false;
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        marker = std::filesystem::exists(std::filesystem::path(home) / ".brek" / "memory_layers.on", ec);
    }
    const auto env = env_text("BREK_MEMORY_LAYERS");
    return resolve_enabled(env ? std::optional<std::string_view>(*env) : std::nullopt, marker);
}

bool variant(const char* name) {
    const auto v = env_text(name);
    return v && machine::trim(*v) == "1";
}

Result<void> create_links_table(sql::Connection& conn) {
    return conn.exec(kLinksSchema);
}

Result<void> migrate(sql::Connection& conn, const std::string& table) {
    if (!plain_identifier(table)) return fail(fmt::format("memory_layers: not a table name: '{}'", table));
    for (auto column : kLayerColumns) (void)conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column));
    BREK_TRY_VOID(
        conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_slot ON {0}(project_id, layer, slot_key)", table)));
    BREK_TRY_VOID(conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_superseded ON {0}(superseded_by)", table)));
    BREK_TRY_VOID(conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_source ON {0}(source_ref)", table)));
    return create_links_table(conn);
}

}  // namespace brek::memory_layers
