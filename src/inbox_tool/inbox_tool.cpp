#include "inbox_tool/inbox_tool.h"

#include "base/text.h"
#include "central_stream/central_stream.h"
#include "mcp_handler/app_slots.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/mail.h"
#include "pull_inbox/poll.h"
#include "pull_inbox/store.h"
#include "role_docs/role_docs.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace brek::inbox_tool {

namespace {

using json = nlohmann::json;

std::optional<std::string> trimmed(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    std::string t = text::trim(it->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<int64_t> id_of(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        const std::string s = text::trim(it->get<std::string>());
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

std::string first_chars(std::string_view text, size_t n) {
    std::u32string chars = text::to_utf32(text);
    if (chars.size() > n) chars.resize(n);
    return text::from_utf32(chars);
}

bool flag(const json& a, const char* key) {
    auto it = a.find(key);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}

Result<pull_inbox::Inbox> active_inbox(sql::Connection& conn, int64_t id) {
    auto inbox = BREK_TRY(pull_inbox::get_inbox(conn, id));
    if (!inbox || !inbox->active) return fail(fmt::format("no active inbox #{}", id));
    return std::move(*inbox);
}

std::string filter_line(const pull_inbox::Inbox& inbox) {
    return fmt::format("inbox #{} allow: [{}] block: [{}]", inbox.id, inbox.allow_senders, inbox.block_senders);
}

Result<std::string> list(const json& a) {
    auto rw = BREK_TRY(session_log::shared_rw());
    auto& conn = rw.conn();
    std::vector<pull_inbox::Inbox> inboxes;
    for (auto& i : BREK_TRY(pull_inbox::list_inboxes(conn)))
        if (i.active) inboxes.push_back(std::move(i));
    if (inboxes.empty()) return std::string("(no inboxes; create one with action:'create')");
    std::vector<std::string> lines;
    for (const auto& i : inboxes) {
        const auto [count, bytes] = BREK_TRY(pull_inbox::usage(conn, i.id));
        lines.push_back(fmt::format(
            "inbox #{} {} {} · {} items, {} (cap {} items / {}) · polls {} ({} unchanged) · filtered out {} · last: {}",
            i.id, i.kind, i.account, count, pull_inbox::human_bytes(uint64_t(bytes)), pull_inbox::kMaxItems, "50.0 MB",
            i.polls_total, i.polls_unchanged, i.filtered_count, i.last_status.value_or("not polled yet")));
    }
    const bool all = flag(a, "all");
    const auto items = BREK_TRY(pull_inbox::list_items(conn, id_of(a, "inbox_id"), !all, 50));
    for (const auto& item : items) {
        std::string where;
        if (inboxes.size() > 1)
            for (const auto& i : inboxes)
                if (i.id == item.inbox_id) where = i.account + " · ";
        lines.push_back(fmt::format("#{}{} {}[{}] {} — {}\n    {}", item.id, item.read ? "" : " •", where, item.date,
                                    item.sender, item.subject, first_chars(item.snippet, 160)));
    }
    if (items.empty()) lines.push_back(all ? "(no items)" : "(no unread items)");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

Result<std::string> read(const json& a) {
    const auto id = id_of(a, "id");
    if (!id) return fail("missing 'id' (an item id from list)");
    auto rw = BREK_TRY(session_log::shared_rw());
    auto item = BREK_TRY(pull_inbox::read_item(rw.conn(), *id));
    if (!item) return fail(fmt::format("no item #{}", *id));
    if (flag(a, "full")) {
        const auto inbox = BREK_TRY(active_inbox(rw.conn(), item->inbox_id));
        const std::string whole = BREK_TRY(pull_inbox::fetch_full(inbox, item->external_id));
        return fmt::format("{}\n\nLink: {}", whole, item->link);
    }
    return fmt::format("From: {}\nSubject: {}\nDate: {}\nLabels: {}\nGmail id: {}\nLink: {}\n\n{}", item->sender,
                       item->subject, item->date, item->labels, item->external_id, item->link, item->snippet);
}

Result<std::string> create(const json& a, const session_tools::Caller& caller) {
    const std::string kind = trimmed(a, "kind").value_or("gmail");
    if (kind != "gmail") return fail(fmt::format("unknown kind '{}': only gmail for now", kind));
    if (auto service = trimmed(a, "keychain_service"); service && *service != kKeychainService)
        return fail(fmt::format(
            "keychain_service '{}' is not accepted: an inbox logs in with the Gmail app password the user saved in "
            "Settings → Passwords (gmail-smtp:<address>). Leave keychain_service out.",
            *service));
    auto account = trimmed(a, "account");
    if (!account) account = pull_inbox::default_protected_account(protected_secret_names());
    if (!account) account = pull_inbox::keychain_account(kKeychainService);
    if (!account)
        return fail("no Gmail account set up. The user saves a Gmail app password "
                    "(https://myaccount.google.com/apppasswords) in Settings → Connections › Gmail (or Settings → "
                    "Passwords as gmail-smtp:<address>).");

    const auto session_id = id_of(a, "session_id");
    const std::string target = trimmed(a, "target").value_or(session_id ? "session" : "self");
    pull_inbox::NewInbox n;
    n.kind = kind;
    n.account = *account;
    n.keychain_service = kKeychainService;
    if (target == "self" || target == "session") {
        // "self" is the session the tool server proved, never an id the call names.
        const std::optional<int64_t> owner = target == "self" ? caller.session_id : session_id;
        if (!owner)
            return fail(target == "self" ? "target self needs your from_session_id" : "target session needs 'session_id'");
        auto row = BREK_TRY(session_log::load_session(*owner));
        if (!row) return fail(fmt::format("no session {}", *owner));
        n.owner_session_id = row->id;
        n.owner_project = row->project_path;
    } else if (target == "manager") {
        if (auto path = role_docs::manager_path()) n.owner_project = path->string();
    } else {
        return fail(fmt::format("unknown target '{}': use self, manager or session", target));
    }
    int64_t minutes = 30;
    if (auto it = a.find("every_minutes"); it != a.end() && it->is_number_integer()) minutes = it->get<int64_t>();
    if (minutes < 5) minutes = 5;
    if (minutes > std::numeric_limits<int64_t>::max() / 60) minutes = std::numeric_limits<int64_t>::max() / 60;
    n.interval_secs = minutes * 60;
    const auto allow = trimmed(a, "allow");
    const auto block = trimmed(a, "block");
    n.allow_senders = allow.value_or("");
    n.block_senders = block.value_or("");

    pull_inbox::Inbox inbox;
    {
        auto rw = BREK_TRY(session_log::shared_rw());
        const int64_t id = BREK_TRY(pull_inbox::add_inbox(rw.conn(), n));
        auto back = BREK_TRY(pull_inbox::get_inbox(rw.conn(), id));
        if (!back) return fail("row vanished");
        inbox = std::move(*back);
    }
    // The first poll talks to the mail server: the shared connection is not held meanwhile.
    const std::string summary = pull_inbox::poll_and_apply(inbox);
    if (summary.starts_with("error")) {
        auto rw = BREK_TRY(session_log::shared_rw());
        BREK_TRY(rw->execute("DELETE FROM pull_inboxes WHERE id = ?1", inbox.id));
        return fail(fmt::format("inbox not created: {}", summary));
    }
    const std::string woken = inbox.owner_session_id ? fmt::format("session {}", *inbox.owner_session_id) : "the Manager";
    return fmt::format(
        "Inbox #{} created: Gmail {}, polled every {} min, woken: {}. First poll: {}. Filter: drops Spam, Promotions and "
        "Social, and Updates/Forums unless Gmail marks them Important{}{}.",
        inbox.id, inbox.account, minutes, woken, summary, allow ? "; always keeps " + *allow : std::string(),
        block ? "; always drops " + *block : std::string());
}

}  // namespace

std::vector<std::string> protected_secret_names() {
    std::vector<std::string> names;
    auto answer = mcp_handler::call_app_json(mcp_handler::SECRET_FN, "secret", "list", "{}");
    if (!answer) return names;
    const json parsed = json::parse(*answer, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("names") || !parsed["names"].is_array()) return names;
    for (const auto& n : parsed["names"])
        if (n.is_string()) names.push_back(n.get<std::string>());
    return names;
}

std::optional<int64_t> memory_user_project_id() {
    const auto folder = role_docs::manager_path();
    if (!folder) return std::nullopt;
    return central_stream::active_project_id_for_ref(folder->string());
}

Result<std::string> tool_inbox(const json& a, const session_tools::Caller& caller) {
    std::string action = "list";
    if (auto it = a.find("action"); it != a.end() && it->is_string()) action = it->get<std::string>();
    if (action == "list") return list(a);
    if (action == "read") return read(a);
    if (action == "create") return create(a, caller);
    if (action == "clear") {
        auto rw = BREK_TRY(session_log::shared_rw());
        BREK_TRY_VOID(pull_inbox::create_table(rw.conn()));
        const int64_t n =
            BREK_TRY(pull_inbox::clear(rw.conn(), id_of(a, "id"), id_of(a, "inbox_id"), pull_inbox::now_secs()));
        return fmt::format("Cleared {} item(s); they are deleted after 7 days.", n);
    }
    if (action == "poll" || action == "filter" || action == "remove") {
        const auto id = id_of(a, "inbox_id");
        if (!id) return fail("missing 'inbox_id'");
        if (action == "poll") {
            pull_inbox::Inbox inbox;
            {
                auto rw = BREK_TRY(session_log::shared_rw());
                inbox = BREK_TRY(active_inbox(rw.conn(), *id));
            }
            return fmt::format("inbox #{}: {}", *id, pull_inbox::poll_and_apply(inbox));
        }
        auto rw = BREK_TRY(session_log::shared_rw());
        if (action == "remove") {
            if (!BREK_TRY(pull_inbox::remove_inbox(rw.conn(), *id))) return fail(fmt::format("no active inbox #{}", *id));
            return fmt::format("Inbox #{} removed; its items are deleted.", *id);
        }
        auto text_as_given = [&](const char* key) -> std::optional<std::string> {
            auto it = a.find(key);
            if (it == a.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto allow = text_as_given("allow");
        const auto block = text_as_given("block");
        if (!allow && !block) return filter_line(BREK_TRY(active_inbox(rw.conn(), *id)));
        BREK_TRY(pull_inbox::set_senders(rw.conn(), *id, allow, block));
        auto again = BREK_TRY(pull_inbox::get_inbox(rw.conn(), *id));
        if (!again) return fail("gone");
        return filter_line(*again);
    }
    return fail(fmt::format("unknown action '{}': use create, list, read, clear, poll, filter or remove", action));
}

}  // namespace brek::inbox_tool
