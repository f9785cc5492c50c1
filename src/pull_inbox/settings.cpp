#include "pull_inbox/settings.h"

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/poll.h"
#include "pull_inbox/store.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brek::pull_inbox {

namespace {

std::string string_member(const nlohmann::json& request, std::string_view key) {
    return json::text_member(request, key).value_or("");
}

int64_t every_minutes(const nlohmann::json& request) {
    int64_t minutes = kDefaultEveryMinutes;
    if (const auto* v = json::member(request, "every_minutes"); v && v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            if (v->get<uint64_t>() <= uint64_t(INT64_MAX)) minutes = int64_t(v->get<uint64_t>());
        } else {
            minutes = v->get<int64_t>();
        }
    }
    return std::clamp(minutes, kMinEveryMinutes, kMaxEveryMinutes);
}

Result<int64_t> inbox_id(const nlohmann::json& request) {
    if (const auto* v = json::member(request, "inbox_id"); v && v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            if (v->get<uint64_t>() >= 1 && v->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v->get<uint64_t>());
        } else if (v->get<int64_t>() >= 1) {
            return v->get<int64_t>();
        }
    }
    return fail("missing 'inbox_id'");
}

// The top-level Manager's working folder, recorded as the inbox's project.
std::optional<std::string> manager_path() {
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    return (*dir / "manager").string();
}

Result<std::string> turn_on(const SettingsOn& on) {
    int64_t id = 0;
    {
        auto guard = BREK_TRY(session_log::shared_rw());
        const auto active = BREK_TRY(list_inboxes(*guard));
        for (const auto& inbox : active)
            if (text::ascii_lower(inbox.account) == text::ascii_lower(on.account))
                return fail(fmt::format("{} already has an inbox", on.account));
        NewInbox n;
        n.kind = "gmail";
        n.account = on.account;
        n.keychain_service = std::string(kLegacyKeychainService);
        n.owner_project = manager_path();
        n.interval_secs = on.every_minutes * 60;
        id = BREK_TRY(add_inbox(*guard, n));
    }
    std::optional<Inbox> added;
    {
        auto guard = BREK_TRY(session_log::shared_rw());
        added = BREK_TRY(get_inbox(*guard, id));
    }
    if (!added) return fail("row vanished");
    const std::string status = poll_and_apply(*added);
    if (status.starts_with("error")) {
        if (auto guard = session_log::shared_rw()) (void)(*guard)->execute("DELETE FROM pull_inboxes WHERE id = ?1", id);
        return fail("Inbox not turned on: " + status);
    }
    return fmt::format("Inbox on, checked every {} min. First check: {}.", on.every_minutes, status);
}

}  // namespace

Result<SettingsAction> parse_settings_inbox(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail("bad request: " + parsed.error().message);
    const nlohmann::json& request = *parsed;
    const auto action = json::text_member(request, "action");
    if (action == "on") {
        std::string account = text::ascii_lower(text::trim(string_member(request, "account")));
        if (account.find('@') == std::string::npos) return fail("missing 'account'");
        return SettingsOn{std::move(account), every_minutes(request)};
    }
    if (action == "off") return SettingsOff{BREK_TRY(inbox_id(request))};
    if (action == "every") {
        const int64_t id = BREK_TRY(inbox_id(request));
        return SettingsEvery{id, every_minutes(request)};
    }
    if (action == "filters") {
        const int64_t id = BREK_TRY(inbox_id(request));
        return SettingsFilters{id, clean_senders(string_member(request, "allow")),
                               clean_senders(string_member(request, "block"))};
    }
    return fail(fmt::format("unknown action '{}'", action.value_or("")));
}

Result<std::string> settings_inbox(const SettingsAction& action) {
    if (const auto* on = std::get_if<SettingsOn>(&action)) return turn_on(*on);
    auto guard = BREK_TRY(session_log::shared_rw());
    if (const auto* off = std::get_if<SettingsOff>(&action)) {
        if (BREK_TRY(remove_inbox(*guard, off->inbox_id))) return std::string("Inbox off.");
        return fail(fmt::format("no active inbox #{}", off->inbox_id));
    }
    if (const auto* every = std::get_if<SettingsEvery>(&action)) {
        if (BREK_TRY(set_interval(*guard, every->inbox_id, every->every_minutes * 60)))
            return fmt::format("Checked every {} min.", every->every_minutes);
        return fail(fmt::format("no active inbox #{}", every->inbox_id));
    }
    const auto& filters = std::get<SettingsFilters>(action);
    if (BREK_TRY(set_senders(*guard, filters.inbox_id, filters.allow, filters.block))) return std::string("Filters saved.");
    return fail(fmt::format("no active inbox #{}", filters.inbox_id));
}

}  // namespace brek::pull_inbox
