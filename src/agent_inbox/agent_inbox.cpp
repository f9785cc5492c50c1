#include "agent_inbox/agent_inbox.h"

#include "base/hook.h"

#include <memory>

namespace brek::agent_inbox {
namespace {

Hook<Backend> s_backend;

std::shared_ptr<const Backend> backend() { return s_backend.get(); }

}  // namespace

void set_backend(Backend b) {
    s_backend.set(std::move(b));
}

void set_send_backend(std::function<Result<int64_t>(const Message&)> send) {
    s_backend.update([&](Backend& b) { b.send = std::move(send); });
}

Result<int64_t> send(const Message& message) {
    auto b = backend();
    if (!b || !b->send) return fail("the agent inbox is not running");
    return b->send(message);
}

Result<int64_t> send_with_topic_key(const std::string& topic, const std::string& from_session,
                                    const std::string& from_machine, const std::string& to_session,
                                    const std::string& to_machine, const std::string& body, const std::string& kind,
                                    std::optional<int64_t> reply_to, std::optional<std::string> meta,
                                    std::optional<int64_t> from_session_id, std::optional<int64_t> to_session_id,
                                    std::optional<std::string> key) {
    return send(Message{topic, from_session, from_machine, to_session, to_machine, body, kind, reply_to,
                        std::move(meta), from_session_id, to_session_id, std::move(key)});
}

Result<int64_t> resend_to_successor(int64_t closed_manager_id) {
    auto b = backend();
    if (!b || !b->resend_to_successor) return resend_to_successor_in_registry(closed_manager_id);
    return b->resend_to_successor(closed_manager_id);
}

}  // namespace brek::agent_inbox
