#include "pull_inbox/fetch.h"

#include "base/log.h"
#include "pull_inbox/imap.h"
#include "pull_inbox/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brek::pull_inbox {

namespace {

constexpr std::string_view kTarget = "brek_core::pull_inbox";
constexpr std::array<std::string_view, 4> kCategories = {"promotions", "social", "updates", "forums"};
constexpr size_t kPollBodyBytes = 16384;
constexpr size_t kFullBodyBytes = 200000;

// What one operation may be sent. A poll reads five header fields and at most
// 16 KB of each of 50 bodies; a full fetch one mail's headers and 200 KB. A
// literal beyond these is not what we asked for and is refused unread.
ReadLimits poll_limits() {
    ReadLimits l;
    l.max_literal = 1 << 20;
    l.max_response = 16 << 20;
    return l;
}
ReadLimits full_limits() {
    ReadLimits l;
    l.max_literal = 2 << 20;
    l.max_response = 8 << 20;
    return l;
}

std::string_view name(Verdict::Case c) { return c == Verdict::Case::Keep ? "Keep" : "Drop"; }

Result<PollOutcome> poll_after_status(Imap& imap, const Inbox& inbox, PollOutcome outcome) {
    BREK_TRY(imap.cmd("EXAMINE INBOX"));
    const uint64_t stored_next = uint64_t(*inbox.uidnext);
    std::vector<uint32_t> uids = parse_search(BREK_TRY(imap.cmd(fmt::format("UID SEARCH UID {}:*", stored_next))));
    // "n:*" always includes the highest UID, even one below n.
    std::erase_if(uids, [&](uint32_t u) { return u < stored_next; });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > kMaxMailsPerPoll) uids.erase(uids.begin(), uids.end() - kMaxMailsPerPoll);
    outcome.outcome = PollOutcome::Case::Fetched;
    if (uids.empty()) return outcome;

    const std::string set = uid_set(uids);
    std::vector<std::pair<uint32_t, std::string>> categories;
    for (std::string_view category : kCategories) {
        for (uint32_t uid :
             parse_search(BREK_TRY(imap.cmd(fmt::format("UID SEARCH UID {} X-GM-RAW \"category:{}\"", set, category)))))
            categories.emplace_back(uid, std::string(category));
    }
    const auto fetched = BREK_TRY(imap.cmd(fmt::format(
        "UID FETCH {} (UID X-GM-MSGID X-GM-THRID X-GM-LABELS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE "
        "CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] BODY.PEEK[TEXT]<0.{}>)",
        set, kPollBodyBytes)));
    for (const Resp& r : fetched) {
        auto mail = parse_fetch(r);
        if (!mail) continue;
        for (const auto& [uid, category] : categories) {
            if (uid == mail->uid) {
                mail->category = category;
                break;
            }
        }
        const Verdict v = judge(*mail, inbox.allow_senders, inbox.block_senders);
        log::debug(kTarget, "pull_inbox: uid {} {} {}({:?})", mail->uid,
                   mail->category ? fmt::format("Some({:?})", *mail->category) : "None", name(v.verdict), v.reason);
        if (v.keep()) {
            outcome.mails.push_back(std::move(*mail));
        } else {
            ++outcome.filtered;
        }
    }
    return outcome;
}

// The \All folder as the LIST answer names it, quotes and all.
std::string all_mail_folder(const std::vector<Resp>& listed) {
    for (const Resp& r : listed) {
        if (r.text.find("\\All") == std::string::npos) continue;
        const size_t sep = r.text.rfind(" \"/\" ");
        if (sep == std::string::npos) break;
        std::string folder = r.text.substr(sep + 5);
        const auto first = folder.find_first_not_of(" \t");
        const auto last = folder.find_last_not_of(" \t");
        if (first == std::string::npos) break;
        return folder.substr(first, last - first + 1);
    }
    return "\"[Gmail]/All Mail\"";
}

Result<std::string> full_text(Imap& imap, const std::string& id) {
    const std::string folder = all_mail_folder(BREK_TRY(imap.cmd("LIST \"\" \"*\"")));
    // A folder name from the server goes back on the command line: one that
    // would end the line early is not sent.
    if (folder.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return fail("bad folder name");
    BREK_TRY(imap.cmd("EXAMINE " + folder));
    const auto uids = parse_search(BREK_TRY(imap.cmd("UID SEARCH X-GM-MSGID " + id)));
    if (uids.empty()) return fail("that mail is no longer in Gmail");
    const auto fetched = BREK_TRY(imap.cmd(fmt::format(
        "UID FETCH {} (UID BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT DATE CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] "
        "BODY.PEEK[TEXT]<0.{}>)",
        uids.front(), kFullBodyBytes)));
    const Resp* found = nullptr;
    for (const Resp& r : fetched) {
        if (r.text.find(" FETCH ") != std::string::npos) {
            found = &r;
            break;
        }
    }
    if (!found) return fail("empty fetch");
    std::string_view head, body;
    for (const auto& lit : found->literals) {
        if (lit.key.find("BODY[HEADER") != std::string::npos) head = lit.data;
        if (lit.key.find("BODY[TEXT]") != std::string::npos) body = lit.data;
    }
    const Headers headers = parse_headers(head);
    std::string out;
    for (std::string_view field : {"date", "from", "to", "cc", "subject"}) {
        auto value = header(headers, field);
        if (!value || value->empty()) continue;
        std::string label(field);
        label[0] = char(label[0] - 'a' + 'A');
        out += label + ": " + decode_words(*value) + "\n";
    }
    out += "\n";
    const std::string text = body_text(body, header(headers, "content-type").value_or("text/plain"),
                                       header(headers, "content-transfer-encoding").value_or(""));
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) out += text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (body.size() > kFullBodyBytes - 1) out += "\n\n[cut at 200 KB]";
    return out;
}

}  // namespace

std::string uid_set(const std::vector<uint32_t>& uids) {
    std::string out;
    for (uint32_t u : uids) {
        if (!out.empty()) out.push_back(',');
        out += std::to_string(u);
    }
    return out;
}

Result<PollOutcome> poll_gmail(const Inbox& inbox) {
    Imap imap = BREK_TRY(connect(inbox, poll_limits()));
    const auto status = BREK_TRY(imap.cmd("STATUS INBOX (UIDNEXT UIDVALIDITY)"));
    const auto current = parse_status(status);
    if (!current) return fail("STATUS gave no UIDNEXT");
    PollOutcome outcome;
    outcome.uidvalidity = current->first;
    outcome.uidnext = current->second;
    Result<PollOutcome> result;
    if (inbox.uidnext && inbox.uidvalidity && uint64_t(*inbox.uidvalidity) == outcome.uidvalidity) {
        if (uint64_t(*inbox.uidnext) == outcome.uidnext) {
            outcome.outcome = PollOutcome::Case::Unchanged;
            result = std::move(outcome);
        } else {
            result = poll_after_status(imap, inbox, std::move(outcome));
        }
    } else {
        outcome.outcome = PollOutcome::Case::Baseline;
        result = std::move(outcome);
    }
    (void)imap.cmd("LOGOUT");
    return result;
}

Result<std::string> fetch_full(const Inbox& inbox, const std::string& gmail_id) {
    if (gmail_id.empty() || !std::all_of(gmail_id.begin(), gmail_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(fmt::format("bad Gmail id '{}'", gmail_id));
    Imap imap = BREK_TRY(connect(inbox, full_limits()));
    auto text = full_text(imap, gmail_id);
    (void)imap.cmd("LOGOUT");
    return text;
}

}  // namespace brek::pull_inbox
