#pragma once
// The channel feed: messages of "@brek", the Manager workspace's top-level
// inbox, kept in the brek_inbox table of sessions.db, read newest-last, and
// reported one by one to the application's listener so it can redraw.

#include "base/error.h"
#include "base/sqlite.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brek::manager_workspace {

struct ChannelMessage {
    int64_t id = 0;
    std::string channel = "@brek";
    std::string direction;
    std::optional<std::string> from_session;
    std::string text;
    double created_at = 0;

    bool operator==(const ChannelMessage&) const = default;
};

nlohmann::json to_json(const ChannelMessage& message);
Result<ChannelMessage> from_json(const nlohmann::json& value);

// The application's listener: (channel, direction), both borrowed for the call.
using ChannelListener = void (*)(const char* channel, const char* direction);

Result<void> create_tables(sql::Connection& conn);
Result<int64_t> append_brek_inbox(const std::string& direction, const std::optional<std::string>& from_session,
                                  const std::string& text);
// The newest `limit` messages, oldest first; a negative limit reads them all.
Result<std::vector<ChannelMessage>> list_channel_feed(int64_t limit);
void set_channel_listener(ChannelListener listener);

}  // namespace brek::manager_workspace
