#pragma once
// The two IMAP conversations of a pull inbox: one poll for mail that arrived
// since the stored baseline, and the whole text of one message. Both only
// read (EXAMINE, BODY.PEEK) and end with LOGOUT.

#include "base/error.h"
#include "pull_inbox/mail.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brek::pull_inbox {

struct Inbox;

inline constexpr size_t kMaxMailsPerPoll = 50;

struct PollOutcome {
    enum class Case { Unchanged, Baseline, Fetched };
    Case outcome = Case::Unchanged;
    uint64_t uidvalidity = 0;
    uint64_t uidnext = 0;
    std::vector<Mail> mails;  // Fetched: the kept mails
    int64_t filtered = 0;     // Fetched: how many the filter dropped
};

// "5,7,12".
std::string uid_set(const std::vector<uint32_t>& uids);

Result<PollOutcome> poll_gmail(const Inbox& inbox);
Result<std::string> fetch_full(const Inbox& inbox, const std::string& gmail_id);

}  // namespace brek::pull_inbox
