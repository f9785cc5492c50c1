// The kit's questions about a layout's SQL, answered for one screen by
// preparing (never stepping) each statement under the bridge authorizer.

#include "screens/screens.h"

#include "base/json.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace brek::screens {

namespace {

using screens_kit::Answer;
using screens_kit::Ok;

// A prepared statement that is never stepped, or the refusal text.
struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::string error;
    ~Prepared() { sqlite3_finalize(stmt); }
};

void prepare_guarded(sqlite3* db, std::string_view sql, Prepared& out) {
    sqlite3_set_authorizer(db, bridge_authorizer, nullptr);
    const int rc = sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &out.stmt, nullptr);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        out.error = refusal(sqlite3_errmsg(db), sql);
    } else if (!out.stmt) {
        out.error = "empty statement";
    }
}

// The bridge check's refusal, or `wrong` unless the statement writes and its
// first word is one of `first_words`; nothing when the shape is right.
std::optional<std::string> wrong_shape(std::string_view sql, std::initializer_list<std::string_view> first_words,
                                       std::string_view wrong) {
    const auto sc = scan(sql);
    auto verdict = check_bridge_sql(sql);
    if (!verdict) return verdict.error().message;
    const bool first_ok = !sc.words.empty() && std::ranges::find(first_words, sc.words.front()) != first_words.end();
    if (*verdict == Verdict::Read || !first_ok) return std::string(wrong);
    return std::nullopt;
}

}  // namespace

Answer<std::vector<std::string>> KitDb::columns(std::string_view sql) {
    auto verdict = check_bridge_sql(sql);
    if (!verdict) return verdict.error().message;
    if (*verdict != Verdict::Read) return std::string("must be one SELECT (this one changes data)");
    Prepared p;
    prepare_guarded(m_conn.raw(), sql, p);
    if (!p.error.empty()) return p.error;
    std::vector<std::string> out;
    for (int c = 0; c < sqlite3_column_count(p.stmt); ++c) {
        const char* name = sqlite3_column_name(p.stmt, c);
        out.emplace_back(name ? name : "");
    }
    return out;
}

Answer<Ok> KitDb::write_ok(std::string_view sql) {
    if (auto wrong = wrong_shape(sql, {"UPDATE"}, "must be one UPDATE (?1 is the new value, ?2 the row's key)"))
        return *wrong;
    Prepared p;
    prepare_guarded(m_conn.raw(), sql, p);
    if (!p.error.empty()) return p.error;
    if (const int n = sqlite3_bind_parameter_count(p.stmt); n != 2)
        return fmt::format("needs ?1 (the new value) and ?2 (the row's key); it has {} placeholder(s)", n);
    return Ok{};
}

Answer<Ok> KitDb::action_ok(std::string_view sql) {
    if (auto wrong = wrong_shape(sql, {"UPDATE", "DELETE"}, "must be one UPDATE or DELETE (?1 is the row's key)"))
        return *wrong;
    Prepared p;
    prepare_guarded(m_conn.raw(), sql, p);
    if (!p.error.empty()) return p.error;
    const int n = sqlite3_bind_parameter_count(p.stmt);
    const char* name = n == 1 ? sqlite3_bind_parameter_name(p.stmt, 1) : nullptr;
    if (n != 1 || (name && std::string_view(name) != "?1"))
        return fmt::format("needs only ?1 (the row's key); it has {} placeholder(s)", n);
    return Ok{};
}

Answer<std::vector<std::string>> KitDb::form_params(std::string_view sql) {
    if (auto wrong = wrong_shape(sql, {"INSERT", "UPDATE"}, "must be one INSERT or UPDATE with :field values"))
        return *wrong;
    Prepared p;
    prepare_guarded(m_conn.raw(), sql, p);
    if (!p.error.empty()) return p.error;
    std::vector<std::string> out;
    for (int i = 1; i <= sqlite3_bind_parameter_count(p.stmt); ++i) {
        const char* name = sqlite3_bind_parameter_name(p.stmt, i);
        if (!name || name[0] != ':') return std::string("name each value after its field (:title), not ? or ?1");
        out.emplace_back(name + 1);
    }
    return out;
}

Result<json> check_layout(std::string_view layout_text, screens_kit::Db& db) {
    auto parsed = brek::json::parse(layout_text);
    if (!parsed) return fail("layout is not JSON: " + parsed.error().message);
    const auto problems = screens_kit::validate(*parsed, db);
    if (!problems.empty()) {
        std::string lines;
        for (size_t i = 0; i < problems.size(); ++i) lines += (i ? "\n- " : "") + problems[i];
        return fail(fmt::format(
            "layout has {} problem{}; nothing was saved:\n- {}\n(`screen kit` lists every component and what it takes)",
            problems.size(), problems.size() == 1 ? "" : "s", lines));
    }
    return *parsed;
}

Result<json> validate_layout_in(const fs::path& root, std::string_view id, std::string_view layout_text) {
    const fs::path folder = BREK_TRY(existing(root, id));
    auto conn = BREK_TRY(open_read_only(folder / "data.db"));
    KitDb db(conn);
    const json layout = BREK_TRY(check_layout(layout_text, db));
    return json{{"id", id}, {"ok", true}, {"components", screens_kit::count(layout)}};
}

}  // namespace brek::screens
