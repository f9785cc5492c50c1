#pragma once
// The pull inboxes and their kept mails in sessions.db: the tables, the
// records and their JSON forms, and the operations the polling, the settings
// and the inbox tool use. Every operation takes the one shared read-write
// connection, held by the caller, and creates the schema first.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::pull_inbox {

struct Mail;

inline constexpr int64_t kMaxItems = 500;
inline constexpr int64_t kMaxSize = 50'000'000;
inline constexpr double kClearedLifetime = 604'800;
inline constexpr int64_t kShortestStep = 60;

struct Inbox {
    int64_t id = 0;
    std::string kind;
    std::string account;
    std::string keychain_service;
    std::optional<int64_t> owner_session_id;
    std::optional<std::string> owner_project;
    int64_t interval_secs = 0;
    std::string allow_senders;
    std::string block_senders;
    std::optional<int64_t> uidvalidity;
    std::optional<int64_t> uidnext;
    std::optional<double> next_poll;
    std::optional<double> last_poll;
    std::optional<std::string> last_status;
    int64_t polls_total = 0;
    int64_t polls_unchanged = 0;
    int64_t filtered_count = 0;
    int64_t dropped_count = 0;
    bool active = true;
};

struct Item {
    int64_t id = 0;
    int64_t inbox_id = 0;
    std::string external_id;
    std::optional<std::string> thread_id;
    std::string sender;
    std::string subject;
    std::string date;
    std::string labels;
    std::string snippet;
    std::string link;
    bool read = false;
    std::optional<double> cleared_at;
};

struct NewInbox {
    std::string kind;
    std::string account;
    std::string keychain_service;
    std::optional<int64_t> owner_session_id;
    std::optional<std::string> owner_project;
    int64_t interval_secs = 0;
    std::string allow_senders;
    std::string block_senders;
};

inline constexpr std::string_view kInboxColumns =
    "id, kind, account, keychain_service, owner_session_id, owner_project, interval_secs, allow_senders, "
    "block_senders, uidvalidity, uidnext, next_poll, last_poll, last_status, polls_total, polls_unchanged, "
    "filtered_count, dropped_count, active";
inline constexpr std::string_view kItemColumns =
    "id, inbox_id, external_id, thread_id, sender, subject, date, labels, snippet, link, read, cleared_at";

Inbox inbox_row(const sql::Statement& row);
Item item_row(const sql::Statement& row);
// Members in the records' order.
nlohmann::ordered_json inbox_json(const Inbox& inbox);
nlohmann::ordered_json item_json(const Item& item);

// Seconds since the epoch (0 before it).
double now_secs();

Result<void> create_table(sql::Connection& conn);
Result<int64_t> add_inbox(sql::Connection& conn, const NewInbox& inbox);
Result<std::optional<Inbox>> get_inbox(sql::Connection& conn, int64_t id);
Result<std::vector<Inbox>> list_inboxes(sql::Connection& conn);
Result<bool> remove_inbox(sql::Connection& conn, int64_t id);
Result<bool> set_interval(sql::Connection& conn, int64_t id, int64_t seconds);
Result<bool> set_senders(sql::Connection& conn, int64_t id, const std::optional<std::string>& allow,
                         const std::optional<std::string>& block);
Result<std::vector<int64_t>> store(sql::Connection& conn, const Inbox& inbox, const std::vector<Mail>& mails,
                                   double now);
Result<std::vector<Item>> list_items(sql::Connection& conn, std::optional<int64_t> inbox_id, bool unread_only,
                                     int64_t limit);
Result<std::optional<Item>> get_item(sql::Connection& conn, int64_t id);
Result<std::optional<Item>> read_item(sql::Connection& conn, int64_t id);
Result<int64_t> clear(sql::Connection& conn, std::optional<int64_t> item_id, std::optional<int64_t> inbox_id,
                      double now);
Result<std::pair<int64_t, int64_t>> usage(sql::Connection& conn, int64_t inbox_id);
Result<int64_t> enforce_caps(sql::Connection& conn, int64_t inbox_id, int64_t max_items, int64_t max_size, double now);

std::string clean_senders(std::string_view text);
std::vector<std::string> protected_names(std::string_view account);
std::optional<std::string> default_protected_account(const std::vector<std::string>& secret_names);

}  // namespace brek::pull_inbox
