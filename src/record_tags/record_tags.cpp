#include "record_tags/record_tags.h"

#include "base/text.h"
#include "goals/tags.h"
#include "memory_layers/memory_layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <regex>

namespace brek::record_tags {
namespace {

struct Rule {
    const char* pattern;
    const char* tag;
};

constexpr Rule kRules[] = {
    {R"(\b(?:build|b)[ -]?(\d{2,3})\b)", "build-$1"},
    {R"(\b(?:voice|pill|tts|speak(?:ing)?|barge-in)\b)", "voice"},
    {R"(\b(?:dictation|stt|speech-to-text|neural|nemotron|qwen3?-asr)\b)", "dictation"},
    {R"(\b(?:memory|recall|handover)\b)", "memory"},
    {R"(\b(?:iphone|phone app|testflight|ios)\b)", "phone"},
    {R"(\b(?:settings|connections|accounts)\b)", "settings"},
    {R"(\bsidebar\b)", "sidebar"},
    {R"(\bapps? (?:page|grid|gallery|tiles?)\b)", "apps"},
    {R"(\bmeetings?\b)", "meetings"},
    {R"(\b(?:crash|trap|panic)\b)", "crash"},
    {R"(\binstall(?:ed|s|ing)?\b)", "install"},
};

std::vector<std::string> split_stored(const std::string& value) { return goals::split_tags(value); }

}  // namespace

void migrate(sql::Connection& conn, const std::string& table) {
    if (memory_layers::check_table(table)) (void)conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN tags TEXT", table));
    (void)conn.exec("ALTER TABLE cs_journal ADD COLUMN tags TEXT");
}

std::vector<std::string> rule_tags(std::string_view text) {
    const std::string owned(text);
    std::vector<std::string> found;
    for (const auto& rule : kRules) {
        const std::regex rx(rule.pattern, std::regex::ECMAScript | std::regex::icase);
        for (auto it = std::sregex_iterator(owned.begin(), owned.end(), rx); it != std::sregex_iterator(); ++it) {
            std::string tag = rule.tag;
            if (it->size() > 1 && (*it)[1].matched) {
                for (auto at = tag.find("$1"); at != std::string::npos; at = tag.find("$1", at))
                    tag.replace(at, 2, (*it)[1].str());
            }
            found.push_back(std::move(tag));
        }
    }
    return goals::normalize_tags(found);
}

std::vector<int64_t> goal_ids_in(std::string_view text, const std::optional<std::string>& slot_key) {
    static const std::regex kGoal(R"(\bG-(\d{1,6})\b)");
    std::vector<int64_t> ids;
    if (slot_key && slot_key->starts_with("goal:G-")) {
        std::string rest = text::trim(std::string_view(*slot_key).substr(7));
        std::string_view digits = rest;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) ids.push_back(v);
    }
    const std::string owned(text);
    for (auto it = std::sregex_iterator(owned.begin(), owned.end(), kGoal); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoll((*it)[1].str()));
    std::vector<int64_t> unique;
    for (auto id : ids)
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    return unique;
}

std::vector<std::string> goal_tags_into(sql::Connection& conn, const std::vector<int64_t>& goal_ids) {
    std::vector<std::string> tags;
    for (size_t i = 0; i < goal_ids.size() && i < 10; ++i) {
        auto value = conn.query_text("SELECT tags FROM cs_goals WHERE id = ?1", goal_ids[i]);
        if (!value || !*value) continue;
        for (auto& t : split_stored(**value)) tags.push_back(std::move(t));
    }
    return tags;
}

std::vector<std::string> tags_for(sql::Connection& conn, std::string_view text,
                                  const std::optional<std::string>& slot_key, const std::vector<int64_t>& goal_ids) {
    auto ids = goal_ids;
    for (auto id : goal_ids_in(text, slot_key)) ids.push_back(id);
    auto tags = goal_tags_into(conn, ids);
    for (auto& t : rule_tags(text)) tags.push_back(std::move(t));
    return goals::normalize_tags(tags);
}

bool asks_next_build(std::string_view text) {
    static const std::regex kNextBuild(
        R"(\b(?:new|next|latest|upcoming)\s+(?:brek\s+)?(?:build|version|release)\b|\bneeds?\s+to\s+be\s+built\b|\bbuild\s+into\b|\bleft\s+for\s+(?:the\s+)?(?:next\s+)?build\b)",
        std::regex::ECMAScript | std::regex::icase);
    const std::string owned(text);
    return std::regex_search(owned, kNextBuild);
}

std::vector<std::string> query_tags(std::string_view query, const std::vector<std::vector<std::string>>& stored) {
    auto tags = rule_tags(query);
    const bool has_build = std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return t.starts_with("build-"); });
    if (asks_next_build(query) && !has_build) {
        std::optional<uint32_t> newest;
        for (const auto& list : stored)
            for (const auto& t : list) {
                if (!t.starts_with("build-")) continue;
                uint32_t n = 0;
                const char* first = t.data() + 6;
                const auto [end, ec] = std::from_chars(first, t.data() + t.size(), n);
                if (end != first && ec == std::errc() && end == t.data() + t.size() && (!newest || n > *newest))
                    newest = n;
            }
        if (newest) tags.push_back(fmt::format("build-{}", *newest));
    }
    return goals::normalize_tags(tags);
}

Result<void> set_memory_tags(sql::Connection& conn, const std::string& table, int64_t id,
                             const std::vector<std::string>& tags) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    migrate(conn, table);
    BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET tags = ?1 WHERE id = ?2", table),
                               goals::join_tags(goals::normalize_tags(tags)), id));
    return {};
}

Result<void> set_beat_tags(sql::Connection& conn, int64_t beat_id, const std::vector<std::string>& tags) {
    migrate(conn, "cs_project_memory");
    BREK_TRY_VOID(conn.execute("UPDATE cs_journal SET tags = ?1 WHERE id = ?2",
                               goals::join_tags(goals::normalize_tags(tags)), beat_id));
    return {};
}

Result<std::vector<std::string>> tag_memory_row(sql::Connection& conn, const std::string& table, int64_t id) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    migrate(conn, table);
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT title, body, slot_key FROM {} WHERE id = ?1", table)));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::vector<std::string>{};
    const auto tags = tags_for(conn, stmt.text(0) + "\n" + stmt.text(1), stmt.text_opt(2), {});
    BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET tags = ?1 WHERE id = ?2", table), goals::join_tags(tags), id));
    return tags;
}

Result<std::vector<std::string>> tag_beat(sql::Connection& conn, int64_t beat_id, const std::vector<int64_t>& goal_ids) {
    migrate(conn, "cs_project_memory");
    auto stmt = BREK_TRY(conn.prepare("SELECT headline, body FROM cs_journal WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, beat_id));
    if (!BREK_TRY(stmt.step())) return std::vector<std::string>{};
    const auto tags = tags_for(conn, stmt.text(0) + "\n" + stmt.text(1), std::nullopt, goal_ids);
    BREK_TRY_VOID(conn.execute("UPDATE cs_journal SET tags = ?1 WHERE id = ?2", goals::join_tags(tags), beat_id));
    return tags;
}

Result<std::vector<TagCounts>> backfill_into(sql::Connection& conn, const std::string& table, bool dry_run) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    migrate(conn, table);
    struct Pending {
        int64_t id, project_id;
        std::string text;
        std::optional<std::string> extra;
    };
    std::vector<Pending> rows, beats;
    {
        auto stmt = BREK_TRY(conn.prepare(fmt::format(
            "SELECT id, project_id, title || char(10) || body, slot_key FROM {} WHERE tags IS NULL", table)));
        while (BREK_TRY(stmt.step())) rows.push_back({stmt.int64(0), stmt.int64(1), stmt.text(2), stmt.text_opt(3)});
        auto journal = BREK_TRY(conn.prepare(
            "SELECT id, project_id, headline || char(10) || COALESCE(body, ''), goal_ids FROM cs_journal "
            "WHERE tags IS NULL"));
        while (BREK_TRY(journal.step()))
            beats.push_back({journal.int64(0), journal.int64(1), journal.text(2), journal.text_opt(3)});
    }
    std::map<int64_t, TagCounts> counts;
    auto tx = BREK_TRY(sql::Transaction::immediate(conn));
    for (const auto& r : rows) {
        auto& c = counts[r.project_id];
        ++c.memory_seen;
        const auto tags = tags_for(conn, r.text, r.extra, {});
        if (tags.empty()) continue;
        ++c.memory_tagged;
        if (!dry_run)
            BREK_TRY_VOID(conn.execute(fmt::format("UPDATE {} SET tags = ?1 WHERE id = ?2 AND tags IS NULL", table),
                                       goals::join_tags(tags), r.id));
    }
    for (const auto& b : beats) {
        auto& c = counts[b.project_id];
        ++c.beats_seen;
        std::vector<int64_t> ids;
        const std::string stored = b.extra.value_or("");
        for (size_t i = 0; i < stored.size();) {
            if (stored[i] < '0' || stored[i] > '9') {
                ++i;
                continue;
            }
            int64_t v = 0;
            const auto [end, ec] = std::from_chars(stored.data() + i, stored.data() + stored.size(), v);
            if (ec == std::errc()) ids.push_back(v);
            i = size_t(end - stored.data());
            while (i < stored.size() && stored[i] >= '0' && stored[i] <= '9') ++i;
        }
        const auto tags = tags_for(conn, b.text, std::nullopt, ids);
        if (tags.empty()) continue;
        ++c.beats_tagged;
        if (!dry_run)
            BREK_TRY_VOID(conn.execute("UPDATE cs_journal SET tags = ?1 WHERE id = ?2 AND tags IS NULL",
                                       goals::join_tags(tags), b.id));
    }
    if (!dry_run) BREK_TRY_VOID(tx.commit());
    std::vector<TagCounts> out;
    for (auto& [project, c] : counts) {
        c.project_id = project;
        out.push_back(c);
    }
    return out;
}

std::map<int64_t, std::vector<std::string>> memory_tags(sql::Connection& conn, const std::string& table) {
    std::map<int64_t, std::vector<std::string>> out;
    if (!memory_layers::check_table(table)) return out;
    auto stmt = conn.prepare(fmt::format("SELECT id, tags FROM {} WHERE tags IS NOT NULL", table));
    if (!stmt) return out;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;
        out[stmt->int64(0)] = split_stored(stmt->text(1));
    }
    return out;
}

Result<std::vector<int64_t>> memory_ids_with_tag(sql::Connection& conn, const std::string& table, std::string_view tag) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    migrate(conn, table);
    auto stmt = BREK_TRY(conn.prepare(
        fmt::format("SELECT id FROM {} WHERE tags IS NOT NULL AND (',' || tags || ',') LIKE ?1", table)));
    BREK_TRY_VOID(stmt.bind(1, "%," + text::ascii_lower(text::trim(tag)) + ",%"));
    std::vector<int64_t> ids;
    while (BREK_TRY(stmt.step())) ids.push_back(stmt.int64(0));
    return ids;
}

Result<std::pair<int64_t, int64_t>> tagged_share(sql::Connection& conn, const std::string& table) {
    BREK_TRY_VOID(memory_layers::check_table(table));
    auto stmt = BREK_TRY(conn.prepare(fmt::format("SELECT COUNT(tags), COUNT(*) FROM {}", table)));
    if (!BREK_TRY(stmt.step())) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair<int64_t, int64_t>{stmt.int64(0), stmt.int64(1)};
}

}  // namespace brek::record_tags
