// The checks every piece an agent hands in for a screen passes before it is
// saved or run: the SQL word scanner and its two verdicts, the configuration
// rules and the page-file rules.

#include "screens/screens.h"

#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brek::screens {

namespace {

constexpr std::array<std::string_view, 15> kBridgeForbidden = {
    "DROP",    "ALTER",   "BEGIN",   "CREATE",  "ATTACH",   "DETACH",   "PRAGMA",        "VACUUM",
    "COMMIT",  "REINDEX", "ANALYZE", "RELEASE", "ROLLBACK", "SAVEPOINT", "LOAD_EXTENSION"};
constexpr std::array<std::string_view, 10> kMigrationForbidden = {
    "BEGIN", "ATTACH", "DETACH", "PRAGMA", "VACUUM", "COMMIT", "RELEASE", "ROLLBACK", "SAVEPOINT", "LOAD_EXTENSION"};
constexpr std::array<std::string_view, 9> kReservedPhrases = {
    "new session",   "open journal",      "open settings",   "open terminal",     "open dashboard",
    "show dashboard", "go to dashboard", "open the journal", "open the dashboard"};

constexpr size_t kPageCap = 2097152;

bool contains(auto& list, std::string_view word) { return std::ranges::find(list, word) != list.end(); }

bool word_start(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' ||
           (c >= 0x80 && screens_kit::is_unicode_alpha(c));
}
bool word_part(char32_t c) {
    return word_start(c) || (c >= U'0' && c <= U'9') || c == U'$' || (c >= 0x80 && screens_kit::is_unicode_alnum(c));
}

size_t word_count(std::string_view normalized) {
    size_t n = 0;
    size_t start = 0;
    while (start <= normalized.size()) {
        const size_t end = std::min(normalized.find(' ', start), normalized.size());
        if (end > start) ++n;
        start = end + 1;
    }
    return n;
}

}  // namespace

Scan scan(std::string_view sql) {
    Scan out;
    const std::u32string s = text::to_utf32(sql);
    bool ended = false;
    bool statement_start = true;
    size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (text::is_unicode_space(c)) {
            ++i;
            continue;
        }
        if (c == U'-' && i + 1 < s.size() && s[i + 1] == U'-') {
            const size_t lf = s.find(U'\n', i);
            if (lf == std::u32string::npos) break;
            i = lf + 1;
            continue;
        }
        if (c == U'/' && i + 1 < s.size() && s[i + 1] == U'*') {
            const size_t close = s.find(U"*/", i + 2);
            i = close == std::u32string::npos ? s.size() : close + 2;
            continue;
        }
        if (ended && c != U';') out.second_statement = true;
        if (c == U'\'' || c == U'"' || c == U'`') {
            size_t j = i + 1;
            while (j < s.size()) {
                if (s[j] == c) {
                    if (j + 1 < s.size() && s[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = j < s.size() ? j + 1 : s.size();
        } else if (c == U';') {
            ended = true;
            statement_start = true;
            ++i;
        } else if (c == U'[') {
            const size_t close = s.find(U']', i + 1);
            i = close == std::u32string::npos ? s.size() : close + 1;
        } else if (word_start(c)) {
            size_t j = i + 1;
            while (j < s.size() && word_part(s[j])) ++j;
            out.words.push_back(screens_kit::unicode_upper(text::from_utf32(s.substr(i, j - i))));
            if (statement_start) out.leading.push_back(out.words.back());
            statement_start = false;
            i = j;
            continue;
        } else if (c >= U'0' && c <= U'9') {
            // A number with its exponent or hex digits yields nothing.
            size_t j = i + 1;
            while (j < s.size() && (word_part(s[j]) || s[j] == U'.')) ++j;
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

Result<Verdict> check_bridge_sql(std::string_view sql) {
    const Scan sc = scan(sql);
    if (sc.second_statement) return fail("one statement per call");
    if (sc.words.empty()) return fail("empty statement");
    const std::string& first = sc.words.front();
    Verdict verdict;
    if (first == "SELECT" || first == "VALUES") {
        verdict = Verdict::Read;
    } else if (first == "INSERT" || first == "UPDATE" || first == "DELETE" || first == "REPLACE") {
        verdict = Verdict::Write;
    } else if (first == "WITH") {
        const bool writes = std::ranges::any_of(sc.words, [](const std::string& w) {
            return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE";
        });
        verdict = writes ? Verdict::Write : Verdict::Read;
    } else {
        return fail(fmt::format(
            "{} is not allowed here: only SELECT, INSERT, UPDATE and DELETE. Table changes go through `screen migrate`",
            first));
    }
    for (const auto& w : sc.words)
        if (contains(kBridgeForbidden, w))
            return fail(fmt::format("{} is not allowed here; table changes go through `screen migrate`", w));
    return verdict;
}

Result<void> check_migration_sql(std::string_view sql, bool destructive_allowed) {
    const Scan sc = scan(sql);
    if (sc.words.empty()) return fail("the migration is empty");
    for (const auto& w : sc.words)
        if (contains(kMigrationForbidden, w))
            return fail(fmt::format(
                "{} is not allowed in a migration (Brek runs the transaction and the version number)", w));
    if (!destructive_allowed)
        for (const auto& w : sc.words)
            if (w == "DELETE" || w == "DROP")
                return fail(fmt::format(
                    "{} removes data. Migrations only add; ask the user first, then pass allow_destructive:true", w));
    return {};
}

Result<void> validate_shortcut(std::string_view shortcut) {
    if (!(shortcut.size() == 9 && shortcut.starts_with("cmd-opt-") && shortcut[8] >= '1' && shortcut[8] <= '9'))
        return fail(fmt::format("shortcut '{}' is not allowed: screens get cmd-opt-1 to cmd-opt-9", shortcut));
    return {};
}

Result<void> validate_config_in(const fs::path& root, std::string_view id, const ScreenConfig& config) {
    if (text::trim_unicode(config.name).empty() || text::to_utf32(config.name).size() > 60)
        return fail("screen.json: name must be 1-60 characters");
    if (config.voice.size() > 5) return fail("screen.json: at most 5 voice phrases");
    auto others = list_in(root);
    std::erase_if(others, [&](const ScreenInfo& s) { return s.id == id; });
    for (const auto& phrase : config.voice) {
        const std::string n = normalize_phrase(phrase);
        if (word_count(n) < 2 || n.size() > 60)
            return fail(fmt::format("voice phrase '{}' must be 2 or more words, under 60 characters", phrase));
        if (contains(kReservedPhrases, n))
            return fail(fmt::format("voice phrase '{}' is one of Brek's own commands", phrase));
        for (const auto& other : others)
            for (const auto& theirs : other.voice)
                if (normalize_phrase(theirs) == n)
                    return fail(fmt::format("voice phrase '{}' already opens the screen '{}'", phrase, other.id));
    }
    if (config.shortcut) {
        BREK_TRY_VOID(validate_shortcut(*config.shortcut));
        for (const auto& other : others)
            if (other.shortcut == config.shortcut)
                return fail(fmt::format("{} already opens the screen '{}'", *config.shortcut, other.id));
    }
    if (auto pass = app_log::agent_pass(config); !pass) return std::unexpected(pass.error());
    BREK_TRY_VOID(app_log::check_call_brief(config));
    return {};
}

namespace app_log {

Result<void> check_call_brief(const ScreenConfig& config) {
    if (!config.call_brief) return {};
    auto verdict = check_bridge_sql(*config.call_brief);
    if (text::to_utf32(*config.call_brief).size() > 1000 || !verdict || *verdict != Verdict::Read)
        return fail("screen.json: call_brief must be one SELECT (1000 characters at most)");
    return {};
}

}  // namespace app_log

Result<void> check_page_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return fail(ec.message());
    size_t total = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "screen.json") continue;
        std::string ext = text::ascii_lower(it->path().extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        if (ext != "js" && ext != "css" && ext != "svg" && ext != "html" && ext != "json") continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        auto bytes = paths::read_file(it->path());
        if (!bytes) return fail(fmt::format("{}: {}", it->path().string(), system_text(bytes.error())));
        if (!text::is_valid_utf8(*bytes))
            return fail(fmt::format("{}: stream did not contain valid UTF-8", it->path().string()));
        total += bytes->size();
        if (auto remote = find_remote_url(*bytes))
            return fail(fmt::format("{} loads from outside ({}). Screens load nothing remote; put data in data.db",
                                    name, *remote));
    }
    if (total > kPageCap) return fail(fmt::format("page files are {} bytes; the cap is {}", total, kPageCap));
    if (!fs::is_regular_file(folder / "index.html", ec)) return fail("index.html is missing");
    return {};
}

}  // namespace brek::screens
