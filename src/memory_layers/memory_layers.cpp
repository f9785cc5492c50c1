#include "memory_layers/memory_layers.h"

#include "base/env.h"
#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <span>

#include <sqlite3.h>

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

constexpr double kDay = 86400.0;

// Stored vectors are 4-byte little-endian floats; a trailing remainder is ignored.
std::vector<float> floats_of(std::span<const uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* p = bytes.data() + i * 4;
        const uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        std::memcpy(&out[i], &u, 4);
    }
    return out;
}

constexpr std::string_view kRowColumns =
    "SELECT id, project_id, category, title, body, layer, slot_key, kind, status, sensitivity, "
    "COALESCE(valid_from, created_at), valid_until, superseded_by, embedding";

std::span<const uint8_t> vector_bytes_of(const sql::Statement& s) {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(s.raw(), 13));
    return std::span(bytes, bytes ? size_t(sqlite3_column_bytes(s.raw(), 13)) : 0);
}

LayerRow read_row(const sql::Statement& s, bool with_vector = true) {
    LayerRow r;
    r.id = s.int64(0);
    r.project_id = s.int64(1);
    r.category = s.text(2);
    r.title = s.text(3);
    r.body = s.text(4);
    r.layer = s.text(5);
    if (r.layer.empty()) r.layer = layer_for_category(r.category);
    r.slot_key = s.text_opt(6);
    r.kind = s.text(7);
    if (r.kind.empty()) r.kind = kind_for(r.category, r.title);
    r.status = s.text(8);
    if (r.status.empty()) r.status = "confirmed";
    r.sensitivity = s.text(9);
    if (r.sensitivity.empty()) r.sensitivity = "normal";
    r.valid_from = s.real(10);
    r.valid_until = s.real_opt(11);
    r.superseded_by = s.int64_opt(12);
    // Straight from SQLite's buffer: a search reads thousands of vectors per call.
    if (with_vector && !s.is_null(13)) r.embedding = floats_of(vector_bytes_of(s));
    return r;
}

Result<std::vector<LayerRow>> read_rows(sql::Statement& stmt) {
    std::vector<LayerRow> rows;
    while (BREK_TRY(stmt.step())) rows.push_back(read_row(stmt));
    return rows;
}

std::string prefix_of(std::string_view key) {
    const auto colon = key.find(':');
    return text::ascii_lower(text::trim(key.substr(0, colon)));
}

}  // namespace

Result<void> check_table(std::string_view table) {
    if (!plain_identifier(table)) return fail(fmt::format("memory_layers: not a table name: '{}'", table));
    return {};
}

bool resolve_enabled(std::optional<std::string_view> value, bool default_value) {
    if (!value) return default_value;
    const auto v = machine::trim(*value);
    if (v == "1" || v == "on" || v == "true") return true;
    if (v == "0" || v == "off" || v == "false") return false;
    return default_value;
}

bool enabled() {
    const bool marker = env::switch_file("memory_layers.on");
    const auto env = env::value("BREK_MEMORY_LAYERS");
    return resolve_enabled(env ? std::optional<std::string_view>(*env) : std::nullopt, marker);
}

bool variant(const char* name) {
    const auto v = env::value(name);
    return v && machine::trim(*v) == "1";
}

Result<void> create_links_table(sql::Connection& conn) {
    return conn.exec(kLinksSchema);
}

Result<void> migrate(sql::Connection& conn, const std::string& table) {
    BREK_TRY_VOID(check_table(table));
    for (auto column : kLayerColumns) (void)conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column));
    BREK_TRY_VOID(
        conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_slot ON {0}(project_id, layer, slot_key)", table)));
    BREK_TRY_VOID(conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_superseded ON {0}(superseded_by)", table)));
    BREK_TRY_VOID(conn.exec(fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_source ON {0}(source_ref)", table)));
    return create_links_table(conn);
}

bool LayerRow::live(double now) const { return is_live(valid_until, superseded_by, valid_from, now); }

Result<std::optional<LayerRow>> load_row(sql::Connection& conn, const std::string& table, int64_t id) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format("{} FROM {} WHERE id = ?1", kRowColumns, table)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<LayerRow>{};
    return std::optional<LayerRow>(read_row(stmt));
}

Result<std::vector<LayerRow>> load_rows(sql::Connection& conn, const std::string& table, int64_t project_id) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format("{} FROM {} WHERE project_id = ?1", kRowColumns, table)));
    BREK_TRY_VOID(stmt.bind(1, project_id));
    return read_rows(stmt);
}

Result<void> for_each_row(sql::Connection& conn, const std::string& table, int64_t project_id,
                          const std::function<void(LayerRow&, std::span<const uint8_t>)>& each) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format("{} FROM {} WHERE project_id = ?1", kRowColumns, table)));
    BREK_TRY_VOID(stmt.bind(1, project_id));
    while (BREK_TRY(stmt.step())) {
        LayerRow row = read_row(stmt, false);
        each(row, vector_bytes_of(stmt));
    }
    return {};
}

std::string layer_for_category(std::string_view category) {
    if (category == "next" || category == "roadblock" || category == "progress") return "project";
    if (category == "decision") return "decision";
    return "fact";
}

std::string kind_for_category(std::string_view category) {
    if (category == "next") return "idea";
    if (category == "roadblock" || category == "progress") return "work";
    if (category == "decision") return "decision";
    return "fact";
}

std::string kind_for(std::string_view category, std::string_view title) {
    const auto start = title.find_first_not_of(" \t\n\r\f\v");
    const auto rest = start == std::string_view::npos ? std::string_view() : title.substr(start);
    if (rest.size() >= 5 && text::ascii_lower(rest.substr(0, 5)) == "idea:") return "idea";
    return kind_for_category(category);
}

std::optional<std::string> kind_for_slot(std::string_view slot_key) {
    const auto prefix = prefix_of(slot_key);
    static constexpr std::array<std::string_view, 14> kSame = {"plan",   "pref",   "rule",    "habit",   "place",
                                                               "legal",  "travel", "person",  "career",  "health",
                                                               "finance", "summary", "identity", "decision"};
    if (std::find(kSame.begin(), kSame.end(), prefix) != kSame.end()) return prefix;
    if (prefix == "work_life") return "career";
    return std::nullopt;
}

std::string sensitivity_for_kind(std::string_view kind) {
    if (kind == "legal" || kind == "health" || kind == "secret" || kind == "finance") return std::string(kind);
    if (kind == "plan" || kind == "place" || kind == "habit" || kind == "travel" || kind == "person" ||
        kind == "career")
        return "personal";
    return "normal";
}

bool is_status_kind(std::string_view kind) { return kind == "work" || kind == "idea"; }
bool is_availability_kind(std::string_view kind) { return kind == "habit" || kind == "travel"; }

std::vector<double> dates_in(std::string_view text, double now) {
    static const std::regex kDateRx(
        R"(\b(\d{1,2})(?:\s*(?:-|to|or)\s*(\d{1,2}))?\s+(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\b)",
        std::regex::ECMAScript | std::regex::icase);
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string owned(text);
    const std::string today = civil_date(now);
    const int64_t year = std::stoll(today.substr(0, today.size() - 6));
    std::vector<double> out;
    for (auto it = std::sregex_iterator(owned.begin(), owned.end(), kDateRx); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const auto month_name = text::ascii_lower(m[3].str());
        const auto month = unsigned(std::find(kMonths.begin(), kMonths.end(), month_name) - kMonths.begin()) + 1;
        for (int group : {1, 2}) {
            if (!m[group].matched) continue;
            const int day = std::stoi(m[group].str());
            if (day < 1 || day > 31) continue;
            double t = double(days_from_civil(year, month, unsigned(day))) * kDay;
            if (t < now - 25920000.0) t = double(days_from_civil(year + 1, month, unsigned(day))) * kDay;
            out.push_back(t);
        }
    }
    return out;
}

std::optional<double> default_valid_until(std::string_view kind, std::string_view text, double valid_from) {
    std::optional<double> found;
    for (double d : dates_in(text, valid_from))
        if (d > valid_from && (!found || d > *found)) found = d;
    const std::optional<double> end = found ? std::optional<double>(*found + 129600.0) : std::nullopt;
    if (kind == "plan") return end ? end : std::optional<double>(valid_from + 30 * kDay);
    if (kind == "travel") return end ? end : std::optional<double>(valid_from + 14 * kDay);
    if (kind == "work") return valid_from + 14 * kDay;
    return std::nullopt;
}

bool is_live(std::optional<double> valid_until, std::optional<int64_t> superseded_by, double valid_from, double now) {
    return !superseded_by && valid_from <= now && (!valid_until || *valid_until > now);
}

Result<int64_t> expire_work_rows(sql::Connection& conn, const std::string& table) {
    BREK_TRY_VOID(check_table(table));
    return int64_t(BREK_TRY(conn.execute(fmt::format("UPDATE {} SET valid_until = COALESCE(valid_from, created_at) + ?1 "
                                                     "WHERE kind = 'work' AND valid_until IS NULL AND superseded_by IS NULL",
                                                     table),
                                         14 * kDay)));
}

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = unsigned(year - era * 400);
    const unsigned mp = month > 2 ? month - 3 : month + 9;
    const unsigned doy = (153 * mp + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

std::string civil_date(double time) {
    int64_t z = int64_t(std::floor(time / kDay)) + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = int64_t(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<double> parse_ymd(std::string_view text) {
    const auto t = text::trim(text);
    unsigned parts[3] = {0, 0, 0};
    size_t field = 0;
    bool digits = false;
    for (char c : t) {
        if (c == '-') {
            if (!digits || ++field > 2) return std::nullopt;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            if (parts[field] > 100000) return std::nullopt;
            parts[field] = parts[field] * 10 + unsigned(c - '0');
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    if (field != 2 || !digits) return std::nullopt;
    const auto [year, month, day] = parts;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return double(days_from_civil(year, month, day) + 1) * kDay;
}

bool is_system_slot(const std::optional<std::string>& slot_key) {
    return slot_key && text::ascii_lower(text::trim(*slot_key)).starts_with("system:");
}

Result<std::vector<LayerRow>> load_system_rows(sql::Connection& conn, const std::string& table, int64_t project_id,
                                               double now) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "{} FROM {} WHERE project_id = ?1 AND lower(trim(slot_key)) LIKE 'system:%' AND superseded_by IS NULL "
        "AND (valid_until IS NULL OR valid_until > ?2) AND status = 'confirmed' AND sensitivity = 'normal' "
        "AND (layer IS NULL OR layer <> 'user')",
        kRowColumns, table)));
    BREK_TRY_VOID(stmt.bind_all(project_id, now));
    return read_rows(stmt);
}

std::optional<std::string> system_key_error(const std::optional<std::string>& slot_key, std::string_view layer,
                                            std::string_view sensitivity, int64_t project_id,
                                            std::optional<int64_t> user_project_id) {
    if (!is_system_slot(slot_key)) return std::nullopt;
    if (!user_project_id || *user_project_id != project_id)
        return "a system: fact holds for every project, so only Brek records it: send the fact to Brek (converse)";
    if (layer == "user")
        return "a system: fact is read by every agent, so it cannot be in the user layer: use layer fact or decision";
    if (sensitivity == "normal") return std::nullopt;
    return fmt::format("a system: fact is read by every agent, so it cannot be {}", sensitivity);
}

}  // namespace brek::memory_layers
