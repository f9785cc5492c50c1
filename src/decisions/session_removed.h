#pragma once
// What the world feed needs of the decisions book: dropping the open requests
// of a session that went away, and telling the phone they were not sent.
// Without installed handlers the book itself closes them, and no notice is
// sent: a removed session's questions were agents' questions, and the "Not
// sent" notice belongs to a Mac ask that ran out of time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brek::decisions {

struct RemovalHandlers {
    // Drops the session's open requests and gives their ids.
    std::function<std::vector<std::string>(int64_t session_id)> session_removed;
    // Tells the user's phone that these requests were not sent (runs on a background thread).
    std::function<void(const std::vector<std::string>& request_ids)> not_sent_requests;
};

void set_removal_handlers(RemovalHandlers handlers);

std::vector<std::string> session_removed(int64_t session_id);
void not_sent_requests(const std::vector<std::string>& request_ids);

}  // namespace brek::decisions
