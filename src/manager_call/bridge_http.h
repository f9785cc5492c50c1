#pragma once
// A plain HTTP/1.1 POST for the local voice bridge's routes (/call/await,
// /whatsapp/send): one request per connection, one time limit for all of it.

#include "base/error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace brek::manager_call {

struct HttpReply {
    int status = 0;
    std::string body;
};

// POSTs `body` as application/json to an http:// URL; fails only when no
// answer came (refused, time limit, malformed reply), never for a status.
Result<HttpReply> post_json(std::string_view url, std::string_view body, std::chrono::milliseconds limit);

}  // namespace brek::manager_call
