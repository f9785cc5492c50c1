#include "decisions/session_removed.h"

#include <memory>
#include <mutex>

namespace brek::decisions {
namespace {

std::mutex s_mutex;
std::shared_ptr<const RemovalHandlers> s_handlers;

std::shared_ptr<const RemovalHandlers> handlers() {
    std::lock_guard lock(s_mutex);
    return s_handlers;
}

}  // namespace

void set_removal_handlers(RemovalHandlers h) {
    std::lock_guard lock(s_mutex);
    s_handlers = std::make_shared<const RemovalHandlers>(std::move(h));
}

std::vector<std::string> session_removed(int64_t session_id) {
    auto h = handlers();
    if (!h || !h->session_removed) return {};
    return h->session_removed(session_id);
}

void not_sent_requests(const std::vector<std::string>& request_ids) {
    auto h = handlers();
    if (h && h->not_sent_requests) h->not_sent_requests(request_ids);
}

}  // namespace brek::decisions
