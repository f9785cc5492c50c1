#include "decisions/session_removed.h"
#include "decisions/internal.h"

#include "base/hook.h"

#include <memory>
#include <mutex>

namespace brek::decisions {
namespace {

Hook<RemovalHandlers> s_handlers;

std::shared_ptr<const RemovalHandlers> handlers() { return s_handlers.get(); }

}  // namespace

void set_removal_handlers(RemovalHandlers h) {
    s_handlers.set(std::move(h));
}

std::vector<std::string> session_removed(int64_t session_id) {
    auto h = handlers();
    if (!h || !h->session_removed) return close_for_session(session_id);
    return h->session_removed(session_id);
}

void not_sent_requests(const std::vector<std::string>& request_ids) {
    auto h = handlers();
    if (h && h->not_sent_requests) h->not_sent_requests(request_ids);
}

}  // namespace brek::decisions
