#pragma once
// The hand-over point to the message-receipt book: what was sent to the user
// and when, so later delivery marks can be matched to it. The book installs
// its recorder when it starts; until then a sent message is not recorded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brek::receipts {

using Recorder = std::function<void(const std::string& key, std::optional<int64_t> session_id,
                                    const std::string& sender, const std::string& text)>;

// Replaces the recorder (an empty function removes it).
void set_recorder(Recorder recorder);

// Records that the message under this key was sent. Never fails: the book logs its own failures.
void sent(const std::string& key, std::optional<int64_t> session_id, const std::string& sender,
          const std::string& text);

}  // namespace brek::receipts
