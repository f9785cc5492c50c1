#include "session_snapshot/phone_submit.h"

#include "base/log.h"

#include <exception>
#include <memory>
#include <mutex>

namespace brek::session_snapshot {
namespace {
std::mutex s_mutex;
std::shared_ptr<const PhoneSubmitHandler> s_handler;
}  // namespace

void set_phone_submit_handler(PhoneSubmitHandler handler) {
    std::lock_guard lock(s_mutex);
    s_handler = handler ? std::make_shared<const PhoneSubmitHandler>(std::move(handler)) : nullptr;
}

void on_phone_submit(const std::string& tmux_name, const std::string& machine_id) {
    std::shared_ptr<const PhoneSubmitHandler> handler;
    {
        std::lock_guard lock(s_mutex);
        handler = s_handler;
    }
    if (!handler) return;
    try {
        (*handler)(tmux_name, machine_id);
    } catch (const std::exception& e) {
        log::warn("brek_core::snapshot", "snapshot: on_phone_submit {}/{}: {}", machine_id, tmux_name, e.what());
    }
}

}  // namespace brek::session_snapshot
