#include "session_log/names.h"

#include "base/text.h"
#include "base/log.h"
#include "session_log/db.h"
#include "session_log/live_tmux.h"
#include "session_log/record.h"
#include "session_log/records.h"
#include "session_log/roles.h"

#include <charconv>
#include <clocale>
#include <cwctype>
#include <set>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace brek::session_log {
namespace {

constexpr std::string_view kTarget = "brek_core::session_log";

// Character classes and lower-casing from the C.UTF-8 locale, whatever the process locale is.
locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

bool is_space(char32_t c) { return ::iswspace_l(static_cast<wint_t>(c), utf8_locale()); }
bool is_alpha(char32_t c) { return ::iswalpha_l(static_cast<wint_t>(c), utf8_locale()); }
bool is_alnum(char32_t c) { return ::iswalnum_l(static_cast<wint_t>(c), utf8_locale()); }
char32_t to_lower(char32_t c) { return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale())); }

std::u32string decode(std::string_view text) {
    const std::string s = utf8_lossy(text);
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) text::append_utf8(out, c);
    return out;
}

std::vector<std::u32string> split_ws(const std::u32string& s) {
    std::vector<std::u32string> words;
    std::u32string cur;
    for (char32_t c : s) {
        if (is_space(c)) {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

std::u32string join(const std::vector<std::u32string>& words) {
    std::u32string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(U' ');
        out += words[i];
    }
    return out;
}

// A character as a quoted literal: 'x', '\'', '\\', '\n', '\u{1b}'.
std::string char_literal(char32_t c) {
    switch (c) {
        case U'\'': return "'\\''";
        case U'\\': return "'\\\\'";
        case U'\n': return "'\\n'";
        case U'\r': return "'\\r'";
        case U'\t': return "'\\t'";
        case U'\0': return "'\\0'";
        default: break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
    return "'" + encode(std::u32string(1, c)) + "'";
}

bool allowed_char(char32_t c) { return is_alnum(c) || c == U' ' || c == U'-'; }

std::set<std::string> open_names_of_machine(sql::Connection& conn, const std::string& machine, int64_t except_id) {
    std::set<std::string> names;
    auto stmt = conn.prepare("SELECT tmux_name FROM tmux_sessions WHERE machine_id = ?1 AND id <> ?2 AND status <> 'closed'");
    if (!stmt || !stmt->bind_all(machine, except_id)) return names;
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (auto t = text_lossy(*stmt, 0)) names.insert(*t);
    }
    return names;
}

}  // namespace

std::string_view name_source_text(NameSource s) {
    switch (s) {
        case NameSource::Agent: return "agent";
        case NameSource::Manager: return "manager";
        case NameSource::Delegate: return "delegate";
    }
    return "agent";
}

bool is_chosen_name_source(const std::optional<std::string>& s) {
    return s && (*s == "agent" || *s == "manager" || *s == "delegate" || *s == "project");
}

Result<std::string> next_tmux_name(const std::string& machine, const std::string& base) {
    // The name becomes a tmux target: nothing tmux could not have given is handed out.
    if (!is_valid_tmux_name(base)) return fail("invalid tmux session name " + text::debug_quoted(base));
    std::vector<std::string> names;
    {
        auto ro = BREK_TRY(shared_ro());
        auto stmt = BREK_TRY(ro.prepare(
            "SELECT tmux_name FROM tmux_sessions WHERE machine_id = ?1 AND status != 'closed' AND tmux_name LIKE ?2"));
        BREK_TRY_VOID(stmt.bind_all(machine, base + "%"));
        while (BREK_TRY(stmt.step())) names.push_back(BREK_TRY(text_lossy(stmt, 0)));
    }
    if (is_local_machine(machine)) {
        if (auto live = list_live_sessions()) {
            for (const auto& s : *live)
                if (s.name == base || s.name.starts_with(base + "-")) names.push_back(s.name);
        }
    }
    bool exact = false;
    for (const auto& n : names) exact = exact || n == base;
    if (!exact) return base;
    std::set<uint64_t> taken{1};
    const std::string prefix = base + "-";
    for (const auto& n : names) {
        if (!n.starts_with(prefix) || n.size() == prefix.size()) continue;
        std::string_view rest = std::string_view(n).substr(prefix.size());
        if (rest.front() == '+') rest.remove_prefix(1);
        uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) continue;
        taken.insert(v);
    }
    uint64_t n = 2;
    while (taken.count(n)) ++n;
    std::string next = prefix + std::to_string(n);
    if (!is_valid_tmux_name(next)) return fail("no free tmux session name for " + text::debug_quoted(base));
    return next;
}

Result<std::string> claim_resume_name(int64_t id, const IdentityProbe& probe) {
    for (int round = 0; round < 3; ++round) {
        std::string current, machine;
        std::optional<SessionIdentity> stored;
        std::set<std::string> held;
        {
            auto ro = BREK_TRY(shared_ro());
            auto stmt = BREK_TRY(ro.prepare(
                "SELECT tmux_name, machine_id, tmux_native_id, tmux_created_at FROM tmux_sessions WHERE id = ?1"));
            BREK_TRY_VOID(stmt.bind(1, id));
            if (!BREK_TRY(stmt.step())) return fail(fmt::format("no tmux_sessions row with id {}", id));
            current = BREK_TRY(text_lossy(stmt, 0));
            machine = BREK_TRY(text_lossy(stmt, 1));
            auto native = stmt.text_opt(2);
            auto created = stmt.int64_opt(3);
            if (native && created) stored = SessionIdentity{*native, *created};
            stmt = sql::Statement();
            held = open_names_of_machine(ro, machine, id);
        }
        const auto live_here = [&](const std::string& name) { return probe ? probe(name) : std::nullopt; };
        if (!held.count(current)) {
            auto live = live_here(current);
            if (!live || (stored && *live == *stored)) return current;
        }
        std::string base = current;
        if (auto dash = current.rfind('-'); dash != std::string::npos && dash > 0 && dash + 1 < current.size()) {
            bool digits = true;
            for (size_t i = dash + 1; i < current.size(); ++i) digits = digits && current[i] >= '0' && current[i] <= '9';
            if (digits) base = current.substr(0, dash);
        }
        std::optional<std::string> candidate;
        for (int n = 1; n <= 999 && !candidate; ++n) {
            std::string c = n == 1 ? base : base + "-" + std::to_string(n);
            if (c == current || !is_valid_tmux_name(c) || held.count(c) || live_here(c)) continue;
            candidate = std::move(c);
        }
        if (!candidate) return fail(fmt::format("no free tmux name for row {} (base '{}')", id, base));
        int changed = 0;
        {
            auto rw = BREK_TRY(shared_rw());
            changed = BREK_TRY(rw->execute(
                "UPDATE tmux_sessions SET tmux_name = ?1 WHERE id = ?2 AND tmux_name = ?3 AND NOT EXISTS "
                "(SELECT 1 FROM tmux_sessions WHERE machine_id = ?4 AND tmux_name = ?1 AND id <> ?2 AND status <> 'closed')",
                *candidate, id, current, machine));
        }
        if (changed == 1) {
            log::info(kTarget, "claim_resume_name: row {} '{}' is held by another session; resuming as '{}'", id, current,
                      *candidate);
            world_emit_upsert(id);
            return *candidate;
        }
    }
    return fail(fmt::format("could not claim a tmux name for row {}: other sessions kept taking the free ones", id));
}

Result<std::string> revive_tmux_session(int64_t id) {
    std::optional<std::string> machine;
    {
        auto ro = BREK_TRY(shared_ro());
        machine = BREK_TRY(ro.query_text("SELECT machine_id FROM tmux_sessions WHERE id = ?1", id));
        if (!machine) {
            // query_text gives nothing both for no row and for NULL; the column is NOT NULL.
            return fail("no tmux_sessions row with id " + std::to_string(id));
        }
    }
    IdentityProbe probe = [](const std::string&) { return std::optional<SessionIdentity>{}; };
    if (is_local_machine(*machine)) {
        probe = [](const std::string& name) -> std::optional<SessionIdentity> {
            auto live = list_live_sessions();
            if (!live) return std::nullopt;
            for (const auto& s : *live)
                if (s.name == name) return SessionIdentity{s.native_id, s.created};
            return std::nullopt;
        };
    }
    auto name = BREK_TRY(claim_resume_name(id, probe));
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE tmux_sessions SET status = 'active', last_seen_at = ?1 WHERE id = ?2", unix_timestamp(), id));
    return name;
}

std::string spoken_name_key(std::string_view name) {
    std::u32string cps = decode(name);
    for (auto& c : cps) {
        c = to_lower(c);
        if (c == U'-' || c == U'_') c = U' ';
    }
    return encode(join(split_ws(cps)));
}

Result<std::string> validate_agent_session_name(std::string_view name) {
    const auto words = split_ws(decode(name));
    const std::u32string clean = join(words);
    if (clean.empty()) return fail("the name is empty. Use 2 to 4 plain words, like \"voice pill fix\".");
    if (clean.size() > 40) return fail(fmt::format("the name is {} characters; keep it to 40 or fewer.", clean.size()));
    for (char32_t c : clean)
        if (!allowed_char(c))
            return fail(fmt::format(
                "the name has {}. Use only letters, digits, spaces and hyphens: no brackets, quotes or symbols.",
                char_literal(c)));
    if (words.size() < 2 || words.size() > 4)
        return fail(
            fmt::format("the name has {} word(s); use 2 to 4 plain words, like \"voice pill fix\".", words.size()));
    bool any_letter = false;
    for (const auto& w : words) {
        bool alnum = false;
        for (char32_t c : w) {
            alnum = alnum || is_alnum(c);
            any_letter = any_letter || is_alpha(c);
        }
        if (!alnum || w.front() == U'-' || w.back() == U'-')
            return fail(fmt::format("\"{}\" is not a sayable word.", encode(w)));
    }
    if (!any_letter) return fail("the name needs words, not only numbers.");
    return encode(clean);
}

Result<std::string> validate_delegate_session_name(std::string_view name) {
    const std::u32string clean = join(split_ws(decode(name)));
    if (clean.empty() || clean.size() > 40) return fail("the name must be 1 to 40 characters.");
    bool any_letter = false;
    for (char32_t c : clean) {
        if (!allowed_char(c))
            return fail(fmt::format("the name has {}; use only letters, digits, spaces and hyphens.", char_literal(c)));
        any_letter = any_letter || is_alpha(c);
    }
    if (!any_letter) return fail("the name needs letters, not only numbers.");
    return encode(clean);
}

Result<NamingResult> set_session_name(int64_t id, std::string_view proposed, NameSource source) {
    const std::string clean = BREK_TRY(source == NameSource::Delegate ? validate_delegate_session_name(proposed)
                                                                      : validate_agent_session_name(proposed));
    const std::string key = spoken_name_key(clean);
    {
        auto rw = shared_rw();
        if (!rw) return std::unexpected(rw.error());
        auto& conn = rw->conn();
        std::optional<int64_t> project;
        std::string status, current;
        std::optional<std::string> current_source;
        {
            auto stmt = conn.prepare(
                "SELECT project_id, status, COALESCE(display_name, ''), name_source FROM tmux_sessions WHERE id = ?1");
            bool ok = stmt && stmt->bind(1, id);
            auto row = ok ? stmt->step() : Result<bool>(false);
            if (!row || !*row) return fail(fmt::format("session {} was not found", id));
            project = stmt->int64_opt(0);
            status = stmt->text(1);
            current = stmt->text(2);
            current_source = stmt->text_opt(3);
        }
        if (status == "closed") return fail(fmt::format("session {} is closed", id));
        if (!current.empty()) {
            const bool keep = (current_source && *current_source == "project") ||
                              (source == NameSource::Agent && current_source &&
                               (*current_source == "delegate" || *current_source == "manager"));
            if (keep) return NamingResult{current, false};
        }
        if (project) {
            auto stmt = BREK_TRY(conn.prepare(
                "SELECT id, tmux_name, COALESCE(display_name, '') FROM tmux_sessions WHERE project_id = ?1 AND id <> ?2 "
                "AND status <> 'closed'"));
            BREK_TRY_VOID(stmt.bind_all(*project, id));
            while (BREK_TRY(stmt.step())) {
                if (stmt.column_type(0) != 1 /* SQLITE_INTEGER */) continue;
                auto tmux = text_lossy(stmt, 1);
                auto display = text_lossy(stmt, 2);
                if (!tmux || !display) continue;
                if (spoken_name_key(*display) == key || spoken_name_key(*tmux) == key)
                    return fail(fmt::format(
                        "\"{}\" is already used by session {} (\"{}\") in this project. Pick different words.", clean,
                        stmt.int64(0), display->empty() ? *tmux : *display));
            }
        }
        BREK_TRY(conn.execute("UPDATE tmux_sessions SET display_name = ?1, name_source = ?2 WHERE id = ?3", clean,
                              name_source_text(source), id));
    }
    world_emit_upsert(id);
    return NamingResult{clean, true};
}

Result<NamingResult> set_agent_session_name(int64_t id, std::string_view name) {
    return set_session_name(id, name, NameSource::Agent);
}

Result<void> may_rename_session(int64_t caller, int64_t target) {
    if (caller == target) return {};
    auto ro = shared_ro();
    struct Row {
        std::string role;
        std::optional<int64_t> project;
    };
    const auto read = [&](int64_t id) -> std::optional<Row> {
        if (!ro) return std::nullopt;
        auto stmt = ro->prepare(
            "SELECT COALESCE(t.role, ''), t.project_id, COALESCE(p.project_path, '') FROM tmux_sessions t "
            "LEFT JOIN projects p ON p.id = t.project_id WHERE t.id = ?1");
        if (!stmt || !stmt->bind(1, id)) return std::nullopt;
        auto row = stmt->step();
        if (!row || !*row) return std::nullopt;
        return Row{stmt->text(0), stmt->int64_opt(1)};
    };
    auto c = read(caller);
    if (!c) return fail(fmt::format("session {} was not found", caller));
    auto t = read(target);
    if (!t) return fail(fmt::format("session {} was not found", target));
    if (c->role != "manager")
        return fail(fmt::format(
            "only a Manager can rename another session; session {} is not one. Name your own session by leaving out "
            "target_session_id.",
            caller));
    if (is_manager_above_all(caller) || (c->project && t->project && *c->project == *t->project)) return {};
    return fail(fmt::format("session {} is not in your project, so you cannot rename it.", target));
}

Result<void> rename_tmux_session(int64_t id, const std::string& display_name) {
    auto rw = BREK_TRY(shared_rw());
    BREK_TRY(rw->execute("UPDATE tmux_sessions SET display_name = ?1 WHERE id = ?2", display_name, id));
    return {};
}

Result<bool> auto_rename_tmux_session(int64_t id, const std::string& display_name) {
    auto rw = BREK_TRY(shared_rw());
    const int changed = BREK_TRY(rw->execute(
        "UPDATE tmux_sessions SET display_name = ?1 WHERE id = ?2 AND COALESCE(name_source, '') NOT IN "
        "('agent', 'manager', 'delegate', 'project')",
        display_name, id));
    return changed > 0;
}

}  // namespace brek::session_log
