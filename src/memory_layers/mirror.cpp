#include "memory_layers/mirror.h"

#include "memory_layers/chars.h"
#include "memory_layers/memory_layers.h"
#include "memory_layers/personal.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>

namespace brek::memory_layers {
namespace {

constexpr int kEmbedVersion = 2;

bool personal_kind(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {"plan",   "pref",   "legal",  "habit",  "place",
                                                  "health", "travel", "person", "career", "finance"};
    return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// A front-matter field: the first line that, trimmed, begins "{name}:".
std::optional<std::string> field(std::string_view front, std::string_view name) {
    for (auto line : text::lines(front)) {
        const std::string t = text::trim(line);
        if (!t.starts_with(name) || t.size() <= name.size() || t[name.size()] != ':') continue;
        std::string value = text::trim(std::string_view(t).substr(name.size() + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

// Hand-written rather than a regular expression: the mirror pass tests every
// item of every source on every run, and this stays a plain scan.
bool looks_secret(std::string_view input) {
    const std::string t = text::ascii_lower(input);
    auto word_char = [&](size_t i) { return i < t.size() && (chars::ascii_alnum(t[i]) || t[i] == '_'); };
    auto starts_word = [&](size_t at) { return at == 0 || !word_char(at - 1); };
    auto whole_word = [&](std::string_view w) {
        for (size_t at = t.find(w); at != std::string::npos; at = t.find(w, at + 1))
            if (starts_word(at) && !word_char(at + w.size())) return true;
        return false;
    };
    if (t.find("password") != std::string::npos || t.find("passwd") != std::string::npos ||
        t.find("secret key") != std::string::npos || whole_word("passcode") || whole_word("otp"))
        return true;
    for (size_t at = t.find("pin is"); at != std::string::npos; at = t.find("pin is", at + 1))
        if (starts_word(at)) return true;
    for (size_t at = t.find("api"); at != std::string::npos; at = t.find("api", at + 1)) {
        size_t k = at + 3;
        if (k < t.size() && (t[k] == '_' || t[k] == '-' || t[k] == ' ')) ++k;
        if (t.compare(k, 3, "key") == 0) return true;
    }
    // The opening line of a PEM private-key block: BEGIN, letters and blanks, PRIVATE KEY.
    for (size_t at = t.find("begin"); at != std::string::npos; at = t.find("begin", at + 1)) {
        size_t k = at + 5;
        while (k < t.size() && ((t[k] >= 'a' && t[k] <= 'z') || t[k] == ' ')) {
            if (t.compare(k, 11, "private key") == 0) return true;
            ++k;
        }
    }
    return false;
}

Result<MirrorStats> sync_mirror(sql::Connection& conn, const std::string& table, int64_t project_id,
                                std::string_view prefix, const std::vector<MirrorItem>& items, double now) {
    BREK_TRY_VOID(check_table(table));
    MirrorStats stats;
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    auto find = BREK_TRY(conn.prepare(fmt::format("SELECT id, body FROM {} WHERE project_id = ?1 AND source_ref = ?2", table)));
    auto insert = BREK_TRY(conn.prepare(fmt::format(
        "INSERT OR IGNORE INTO {} (project_id, category, title, body, created_at, updated_at, layer, kind, valid_from, "
        "status, sensitivity, source_ref) VALUES (?1, 'memory', ?2, ?3, ?4, ?5, ?6, ?7, ?4, ?8, ?9, ?10)",
        table)));
    auto update = BREK_TRY(conn.prepare(fmt::format(
        "UPDATE {} SET body = ?1, title = ?2, embedding = NULL, updated_at = ?3, superseded_by = NULL, valid_until = "
        "NULL WHERE id = ?4",
        table)));
    std::set<std::string> seen;
    for (const auto& item : items) {
        if (!item.source_ref.starts_with(prefix)) continue;
        seen.insert(item.source_ref);
        BREK_TRY_VOID(find.bind_all(project_id, item.source_ref));
        std::optional<std::pair<int64_t, std::string>> row;
        if (BREK_TRY(find.step())) row.emplace(find.int64(0), find.text(1));
        find.reset();
        if (!row) {
            BREK_TRY_VOID(insert.bind_all(project_id, item.title, item.body, item.created_at, now, item.layer, item.kind,
                                          item.status, sensitivity_for_kind(item.kind), item.source_ref));
            BREK_TRY_VOID(insert.run());
            stats.inserted += conn.changes();
            insert.reset();
        } else if (row->second != item.body) {
            BREK_TRY_VOID(update.bind_all(item.body, item.title, now, row->first));
            BREK_TRY_VOID(update.run());
            update.reset();
            ++stats.updated;
        }
    }
    std::vector<int64_t> gone;
    {
        auto live = BREK_TRY(conn.prepare(fmt::format(
            "SELECT id, source_ref FROM {} WHERE project_id = ?1 AND source_ref LIKE ?2 || '%' AND valid_until IS NULL "
            "AND superseded_by IS NULL",
            table)));
        BREK_TRY_VOID(live.bind_all(project_id, prefix));
        while (BREK_TRY(live.step()))
            if (!seen.contains(live.text(1))) gone.push_back(live.int64(0));
    }
    for (int64_t id : gone) {
        BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET valid_until = ?1 WHERE id = ?2", table), now, id));
        ++stats.retired;
    }
    BREK_TRY_VOID(tx.commit());
    return stats;
}

std::optional<MirrorItem> automem_item_with(std::string_view stem, std::string_view text, bool user_project,
                                            bool confirmed, double modified) {
    if (text::ascii_lower(stem) == "memory") return std::nullopt;  // the folder's index
    std::string_view front;
    std::string body;
    bool has_front = false;
    if (text.starts_with("---")) {
        const auto close = text.find("\n---", 3);
        if (close != std::string_view::npos) {
            has_front = true;
            const auto first_break = text.find('\n');
            front = first_break < close ? text.substr(first_break + 1, close - first_break - 1) : std::string_view();
            body = text::trim(text.substr(close + 4));
        }
    }
    if (!has_front) body = text::trim(text);
    const auto description = has_front ? field(front, "description") : std::nullopt;
    const auto type = has_front ? field(front, "type") : std::nullopt;
    if (body.empty() && !description) return std::nullopt;
    const std::string name(stem);
    const std::string whole = fmt::format("{}\n{}\n{}", name, description.value_or(""), body);
    if (looks_secret(whole)) return std::nullopt;

    MirrorItem item;
    item.source_ref = "automem:" + name;
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '-', ' ');
    item.title = "[auto-memory] " + shown;
    if (type == "user" && user_project) {
        item.layer = "user";
        item.kind = classify_personal(whole).value_or("pref");
    } else if (type == "user") {
        item.layer = "fact";
        item.kind = "pref";
    } else if (type == "feedback") {
        item.layer = "fact";
        item.kind = "rule";
    } else {
        item.layer = "fact";
        item.kind = "fact";
    }
    item.status = confirmed || type == "user" || type == "feedback" ? "confirmed" : "candidate";
    item.body = description ? fmt::format("{}\n\n{}", *description, body) : body;
    item.created_at = modified;
    return item;
}

std::optional<MirrorItem> automem_item(std::string_view stem, std::string_view text, bool user_project, double modified) {
    return automem_item_with(stem, text, user_project, variant("BREK_MEMORY_AUTOMEM_CONFIRMED"), modified);
}

std::optional<MirrorItem> house_rule_item(int64_t rule_id, std::string_view rule_text, bool user_project,
                                          double created_at) {
    const std::string t = text::trim(rule_text);
    if (t.empty() || looks_secret(t)) return std::nullopt;
    return MirrorItem{fmt::format("rule:{}", rule_id), fmt::format("[rule #{}] {}", rule_id, chars::first(t, 80)), t,
                      user_project ? "user" : "fact", "rule", "confirmed", created_at};
}

std::vector<std::string> split_bullets(std::string_view input) {
    static const std::regex bullet(R"(^\s{0,3}(?:[-*]|\d{1,2}\.)\s+)", std::regex::ECMAScript);
    std::vector<std::string> items;
    std::optional<std::string> current;
    auto close = [&] {
        if (current) items.push_back(std::move(*current));
        current.reset();
    };
    for (auto line_view : text::lines(input)) {
        const std::string line(line_view);
        std::smatch m;
        if (std::regex_search(line, m, bullet)) {
            close();
            current = text::trim(std::string_view(line).substr(size_t(m.length(0))));
            continue;
        }
        const std::string rest = text::trim(line);
        const bool continuation = line.starts_with("    ") || line.starts_with('\t') ||
                                  (line.starts_with("  ") && !rest.empty());
        if (continuation && current) {
            if (!rest.empty()) *current += " " + rest;
            continue;
        }
        close();
    }
    close();
    std::vector<std::string> kept;
    for (auto& item : items)
        if (chars::count(item) > 24) kept.push_back(std::move(item));
    if (!kept.empty()) return kept;

    // No usable bullets: the long paragraphs, less headings and tables.
    std::string_view rest = input;
    while (true) {
        const auto gap = rest.find("\n\n");
        const std::string para = text::trim(rest.substr(0, gap));
        if (!para.empty() && para.front() != '#' && para.front() != '|' && chars::count(para) >= 40)
            kept.push_back(chars::collapse(para));
        if (gap == std::string_view::npos) break;
        rest = rest.substr(gap + 2);
    }
    return kept;
}

std::vector<MirrorItem> handover_items(const std::vector<HandoverFile>& files, bool user_project) {
    const HandoverFile* chosen = nullptr;
    for (const auto& f : files) {
        const std::string lower = text::ascii_lower(f.name);
        if (!lower.starts_with("handover") || !lower.ends_with(".md")) continue;
        if (!chosen) {
            chosen = &f;
            continue;
        }
        const std::string best = text::ascii_lower(chosen->name);
        if (lower > best || (lower == best && f.modified > chosen->modified)) chosen = &f;
    }
    std::vector<MirrorItem> out;
    if (!chosen) return out;
    const auto cut = chosen->name.rfind(".md");
    const std::string stem = cut == std::string::npos ? std::string() : chosen->name.substr(0, cut);
    const auto bullets = split_bullets(chosen->text);
    for (size_t i = 0; i < bullets.size(); ++i) {
        if (looks_secret(bullets[i])) continue;
        const std::string kind = classify_personal(bullets[i]).value_or("fact");
        out.push_back({fmt::format("handover:{}#{}", stem, i), fmt::format("[{}] {}", stem, chars::first(bullets[i], 70)),
                       bullets[i], user_project && personal_kind(kind) ? "user" : "fact", kind, "candidate",
                       chosen->modified});
    }
    return out;
}

std::vector<MirrorItem> claude_md_items(std::string_view scope, std::string_view input, double modified) {
    std::vector<MirrorItem> out;
    const auto bullets = split_bullets(input);
    for (size_t i = 0; i < bullets.size(); ++i) {
        if (looks_secret(bullets[i])) continue;
        out.push_back({fmt::format("claudemd:{}#{}", scope, i),
                       fmt::format("[CLAUDE.md {}] {}", scope, chars::first(bullets[i], 70)), bullets[i], "fact", "rule",
                       "confirmed", modified});
    }
    return out;
}

std::filesystem::path claude_memory_dir(const std::filesystem::path& home, std::string_view project_path) {
    std::string p(project_path);
    while (!p.empty() && p.back() == '/') p.pop_back();
    for (auto& c : p)
        if (!chars::ascii_alnum(c)) c = '-';
    return home / ".claude" / "projects" / p / "memory";
}

Result<std::vector<MissingEmbedding>> rows_missing_embedding(sql::Connection& conn, const std::string& table,
                                                             int64_t project_id, int64_t limit) {
    BREK_TRY_VOID(check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT id, title, body FROM {} WHERE project_id = ?1 AND (embedding IS NULL OR COALESCE(embed_v, 1) != {}) "
        "ORDER BY embedding IS NOT NULL, id LIMIT ?2",
        table, kEmbedVersion)));
    BREK_TRY_VOID(stmt.bind_all(project_id, limit));
    std::vector<MissingEmbedding> out;
    while (BREK_TRY(stmt.step())) out.push_back({stmt.int64(0), stmt.text(1), stmt.text(2)});
    return out;
}

Result<LtmImport> import_ltm(sql::Connection& conn, const std::string& table, int64_t project_id) {
    BREK_TRY_VOID(check_table(table));
    LtmImport counts;
    if (!BREK_TRY(conn.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'operator_memory'")))
        return counts;
    struct Entry {
        std::string key, category, value;
        double created_at;
    };
    std::vector<Entry> entries;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT key, category, value, created_at FROM operator_memory"));
        while (BREK_TRY(stmt.step())) entries.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.real(3)});
    }
    for (const auto& e : entries) {
        const std::string ref = fmt::format("ltm:{}/{}", e.category, e.key);
        if (BREK_TRY(conn.query_int(fmt::format("SELECT id FROM {} WHERE source_ref = ?1", table), ref))) continue;
        const std::string text = fmt::format("{}\n{}", e.key, e.value);
        const std::string kind = classify_personal(text).value_or("fact");
        if (kind == "secret") {
            ++counts.skipped;
            continue;
        }
        counts.imported += BREK_TRY(conn.execute(
            fmt::format("INSERT OR IGNORE INTO {} (project_id, category, title, body, created_at, updated_at, layer, "
                        "kind, valid_from, valid_until, status, sensitivity, source_ref) VALUES (?1, 'memory', ?2, ?3, "
                        "?4, ?4, 'user', ?5, ?4, ?6, 'candidate', ?7, ?8)",
                        table),
            project_id, "ltm: " + e.key, e.value, e.created_at, kind, default_valid_until(kind, text, e.created_at),
            sensitivity_for_kind(kind), ref));
    }
    return counts;
}

}  // namespace brek::memory_layers
