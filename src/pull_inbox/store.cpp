#include "pull_inbox/store.h"

#include "base/text.h"
#include "pull_inbox/mail.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace brek::pull_inbox {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS pull_inboxes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    account TEXT NOT NULL,
    keychain_service TEXT NOT NULL,
    owner_session_id INTEGER DEFAULT NULL,
    owner_project TEXT DEFAULT NULL,
    interval_secs INTEGER NOT NULL,
    allow_senders TEXT NOT NULL DEFAULT '',
    block_senders TEXT NOT NULL DEFAULT '',
    uidvalidity INTEGER DEFAULT NULL,
    uidnext INTEGER DEFAULT NULL,
    next_poll REAL DEFAULT NULL,
    last_poll REAL DEFAULT NULL,
    last_status TEXT DEFAULT NULL,
    polls_total INTEGER NOT NULL DEFAULT 0,
    polls_unchanged INTEGER NOT NULL DEFAULT 0,
    filtered_count INTEGER NOT NULL DEFAULT 0,
    dropped_count INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS pull_inbox_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    inbox_id INTEGER NOT NULL,
    external_id TEXT NOT NULL,
    thread_id TEXT DEFAULT NULL,
    sender TEXT NOT NULL,
    subject TEXT NOT NULL,
    date TEXT NOT NULL,
    labels TEXT NOT NULL,
    snippet TEXT NOT NULL,
    link TEXT NOT NULL,
    read INTEGER NOT NULL DEFAULT 0,
    cleared_at REAL DEFAULT NULL,
    created_at REAL NOT NULL,
    UNIQUE(inbox_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_pull_items_inbox ON pull_inbox_items (inbox_id, id);
)sql";

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

Result<std::optional<Item>> one_item(sql::Connection& conn, int64_t id) {
    auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kItemColumns) + " FROM pull_inbox_items WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<Item>{};
    return std::optional<Item>(item_row(stmt));
}

}  // namespace

double now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(since).count();
    return s < 0 ? 0 : s;
}

Inbox inbox_row(const sql::Statement& r) {
    Inbox i;
    i.id = r.int64(0);
    i.kind = r.text(1);
    i.account = r.text(2);
    i.keychain_service = r.text(3);
    i.owner_session_id = r.int64_opt(4);
    i.owner_project = r.text_opt(5);
    i.interval_secs = r.int64(6);
    i.allow_senders = r.text(7);
    i.block_senders = r.text(8);
    i.uidvalidity = r.int64_opt(9);
    i.uidnext = r.int64_opt(10);
    i.next_poll = r.real_opt(11);
    i.last_poll = r.real_opt(12);
    i.last_status = r.text_opt(13);
    i.polls_total = r.int64(14);
    i.polls_unchanged = r.int64(15);
    i.filtered_count = r.int64(16);
    i.dropped_count = r.int64(17);
    i.active = r.int64(18) != 0;
    return i;
}

Item item_row(const sql::Statement& r) {
    Item i;
    i.id = r.int64(0);
    i.inbox_id = r.int64(1);
    i.external_id = r.text(2);
    i.thread_id = r.text_opt(3);
    i.sender = r.text(4);
    i.subject = r.text(5);
    i.date = r.text(6);
    i.labels = r.text(7);
    i.snippet = r.text(8);
    i.link = r.text(9);
    i.read = r.int64(10) != 0;
    i.cleared_at = r.real_opt(11);
    return i;
}

namespace {
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json inbox_json(const Inbox& i) {
    nlohmann::ordered_json o;
    o["id"] = i.id;
    o["kind"] = i.kind;
    o["account"] = i.account;
    o["keychain_service"] = i.keychain_service;
    o["owner_session_id"] = opt(i.owner_session_id);
    o["owner_project"] = opt(i.owner_project);
    o["interval_secs"] = i.interval_secs;
    o["allow_senders"] = i.allow_senders;
    o["block_senders"] = i.block_senders;
    o["uidvalidity"] = opt(i.uidvalidity);
    o["uidnext"] = opt(i.uidnext);
    o["next_poll"] = opt(i.next_poll);
    o["last_poll"] = opt(i.last_poll);
    o["last_status"] = opt(i.last_status);
    o["polls_total"] = i.polls_total;
    o["polls_unchanged"] = i.polls_unchanged;
    o["filtered_count"] = i.filtered_count;
    o["dropped_count"] = i.dropped_count;
    o["active"] = i.active;
    return o;
}

nlohmann::ordered_json item_json(const Item& i) {
    nlohmann::ordered_json o;
    o["id"] = i.id;
    o["inbox_id"] = i.inbox_id;
    o["external_id"] = i.external_id;
    o["thread_id"] = opt(i.thread_id);
    o["sender"] = i.sender;
    o["subject"] = i.subject;
    o["date"] = i.date;
    o["labels"] = i.labels;
    o["snippet"] = i.snippet;
    o["link"] = i.link;
    o["read"] = i.read;
    o["cleared_at"] = opt(i.cleared_at);
    return o;
}

Result<void> create_table(sql::Connection& conn) { return conn.exec(kSchema); }

Result<int64_t> add_inbox(sql::Connection& conn, const NewInbox& n) {
    BREK_TRY_VOID(create_table(conn));
    const double now = now_secs();
    BREK_TRY(conn.execute(
        "INSERT INTO pull_inboxes (kind, account, keychain_service, owner_session_id, owner_project, interval_secs, "
        "allow_senders, block_senders, next_poll, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        n.kind, n.account, n.keychain_service, n.owner_session_id, n.owner_project, n.interval_secs, n.allow_senders,
        n.block_senders, now + double(std::max(n.interval_secs, kShortestStep)), now));
    return conn.last_insert_rowid();
}

Result<std::optional<Inbox>> get_inbox(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kInboxColumns) + " FROM pull_inboxes WHERE id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, id));
    if (!BREK_TRY(stmt.step())) return std::optional<Inbox>{};
    return std::optional<Inbox>(inbox_row(stmt));
}

Result<std::vector<Inbox>> list_inboxes(sql::Connection& conn) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(
        conn.prepare("SELECT " + std::string(kInboxColumns) + " FROM pull_inboxes WHERE active = 1 ORDER BY id"));
    std::vector<Inbox> out;
    while (BREK_TRY(stmt.step())) out.push_back(inbox_row(stmt));
    return out;
}

Result<bool> remove_inbox(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    const int changed =
        BREK_TRY(conn.execute("UPDATE pull_inboxes SET active = 0, next_poll = NULL WHERE id = ?1 AND active = 1", id));
    BREK_TRY(conn.execute("DELETE FROM pull_inbox_items WHERE inbox_id = ?1", id));
    return changed > 0;
}

Result<bool> set_interval(sql::Connection& conn, int64_t id, int64_t seconds) {
    BREK_TRY_VOID(create_table(conn));
    const double due = now_secs() + double(seconds);
    const int changed = BREK_TRY(conn.execute(
        "UPDATE pull_inboxes SET interval_secs = ?2, next_poll = CASE WHEN next_poll IS NULL THEN ?3 "
        "ELSE MIN(next_poll, ?3) END WHERE id = ?1 AND active = 1",
        id, seconds, due));
    return changed > 0;
}

Result<bool> set_senders(sql::Connection& conn, int64_t id, const std::optional<std::string>& allow,
                         const std::optional<std::string>& block) {
    BREK_TRY_VOID(create_table(conn));
    const int changed = BREK_TRY(conn.execute(
        "UPDATE pull_inboxes SET allow_senders = COALESCE(?2, allow_senders), "
        "block_senders = COALESCE(?3, block_senders) WHERE id = ?1 AND active = 1",
        id, allow, block));
    return changed > 0;
}

Result<std::vector<int64_t>> store(sql::Connection& conn, const Inbox& inbox, const std::vector<Mail>& mails,
                                   double now) {
    BREK_TRY_VOID(create_table(conn));
    std::vector<int64_t> ids;
    for (const Mail& m : mails) {
        std::string labels;
        for (const auto& l : m.labels) {
            if (!labels.empty()) labels.push_back(' ');
            labels += l;
        }
        const int inserted = BREK_TRY(conn.execute(
            "INSERT OR IGNORE INTO pull_inbox_items (inbox_id, external_id, thread_id, sender, subject, date, labels, "
            "snippet, link, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            inbox.id, m.msgid, m.thrid, m.from, m.subject, m.date, labels, truncate_chars(m.snippet, 600),
            m.link(inbox.account), now));
        if (inserted > 0) ids.push_back(conn.last_insert_rowid());
    }
    return ids;
}

Result<std::vector<Item>> list_items(sql::Connection& conn, std::optional<int64_t> inbox_id, bool unread_only,
                                     int64_t limit) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare("SELECT " + std::string(kItemColumns) +
                                      " FROM pull_inbox_items WHERE cleared_at IS NULL AND (?1 IS NULL OR inbox_id = "
                                      "?1) AND (?2 = 0 OR read = 0) ORDER BY id DESC LIMIT ?3"));
    BREK_TRY_VOID(stmt.bind_all(inbox_id, unread_only, limit));
    std::vector<Item> out;
    while (BREK_TRY(stmt.step())) out.push_back(item_row(stmt));
    return out;
}

Result<std::optional<Item>> get_item(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    return one_item(conn, id);
}

Result<std::optional<Item>> read_item(sql::Connection& conn, int64_t id) {
    BREK_TRY_VOID(create_table(conn));
    BREK_TRY(conn.execute("UPDATE pull_inbox_items SET read = 1 WHERE id = ?1", id));
    return one_item(conn, id);
}

Result<int64_t> clear(sql::Connection& conn, std::optional<int64_t> item_id, std::optional<int64_t> inbox_id,
                      double now) {
    BREK_TRY_VOID(create_table(conn));
    if (item_id)
        return BREK_TRY(conn.execute(
            "UPDATE pull_inbox_items SET cleared_at = ?2 WHERE id = ?1 AND cleared_at IS NULL", *item_id, now));
    return BREK_TRY(conn.execute(
        "UPDATE pull_inbox_items SET cleared_at = ?2 WHERE cleared_at IS NULL AND (?1 IS NULL OR inbox_id = ?1)",
        inbox_id, now));
}

Result<std::pair<int64_t, int64_t>> usage(sql::Connection& conn, int64_t inbox_id) {
    BREK_TRY_VOID(create_table(conn));
    auto stmt = BREK_TRY(conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(external_id) + LENGTH(COALESCE(thread_id, '')) + LENGTH(sender) + "
        "LENGTH(subject) + LENGTH(date) + LENGTH(labels) + LENGTH(snippet) + LENGTH(link) + 64), 0) "
        "FROM pull_inbox_items WHERE inbox_id = ?1"));
    BREK_TRY_VOID(stmt.bind(1, inbox_id));
    if (!BREK_TRY(stmt.step())) return std::pair<int64_t, int64_t>{0, 0};
    return std::pair{stmt.int64(0), stmt.int64(1)};
}

Result<int64_t> enforce_caps(sql::Connection& conn, int64_t inbox_id, int64_t max_items, int64_t max_size,
                             double now) {
    BREK_TRY_VOID(create_table(conn));
    int64_t total = BREK_TRY(conn.execute(
        "DELETE FROM pull_inbox_items WHERE inbox_id = ?1 AND cleared_at IS NOT NULL AND cleared_at <= ?2", inbox_id,
        now - kClearedLifetime));
    while (true) {
        const auto [count, size] = BREK_TRY(usage(conn, inbox_id));
        if (count <= max_items && size <= max_size) break;
        int64_t for_size = 0;
        if (size > max_size && count > 0) {
            const double average = double(size) / double(count);
            for_size = std::max<int64_t>(1, int64_t(std::ceil(double(size - max_size) / average)));
        }
        const int64_t n = count > max_items ? std::max(count - max_items, for_size) : for_size;
        const int deleted = BREK_TRY(conn.execute(
            "DELETE FROM pull_inbox_items WHERE id IN "
            "(SELECT id FROM pull_inbox_items WHERE inbox_id = ?1 ORDER BY id ASC LIMIT ?2)",
            inbox_id, n));
        if (deleted == 0) break;
        total += deleted;
    }
    if (total != 0)
        BREK_TRY(conn.execute("UPDATE pull_inboxes SET dropped_count = dropped_count + ?2 WHERE id = ?1", inbox_id,
                              total));
    return total;
}

std::string clean_senders(std::string_view input) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    std::string piece;
    auto flush = [&] {
        std::string t = text::trim(piece);
        piece.clear();
        if (t.empty() || !seen.insert(t).second) return;
        kept.push_back(std::move(t));
    };
    for (char32_t c : text::to_utf32(input)) {
        if (is_unicode_space(c) || c == U',' || c == U';') {
            flush();
            continue;
        }
        text::append_utf8(piece, char32_t(utf8proc_tolower(utf8proc_int32_t(c))));
    }
    flush();
    std::string out;
    for (const auto& k : kept) {
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out;
}

std::vector<std::string> protected_names(std::string_view account) {
    return {"gmail-smtp:" + std::string(account), "gmail-" + std::string(account)};
}

std::optional<std::string> default_protected_account(const std::vector<std::string>& names) {
    std::vector<std::string> accounts;
    for (const auto& n : names) {
        std::string_view rest;
        if (n.starts_with("gmail-smtp:")) {
            rest = std::string_view(n).substr(11);
        } else if (n.starts_with("gmail-")) {
            rest = std::string_view(n).substr(6);
        } else {
            continue;
        }
        if (rest.find('@') != std::string_view::npos) accounts.emplace_back(rest);
    }
    std::sort(accounts.begin(), accounts.end());
    if (accounts.empty()) return std::nullopt;
    return accounts.front();
}

}  // namespace brek::pull_inbox
