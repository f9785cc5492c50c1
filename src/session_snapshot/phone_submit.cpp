#include "session_snapshot/phone_submit.h"

#include "base/hook.h"
#include "base/log.h"

#include <exception>
#include <memory>
#include <mutex>

namespace brek::session_snapshot {
namespace {
Hook<PhoneSubmitHandler> s_handler;
}  // namespace

void set_phone_submit_handler(PhoneSubmitHandler handler) {
    s_handler.set(std::move(handler));
}

void on_phone_submit(const std::string& tmux_name, const std::string& machine_id) {
    auto handler = s_handler.get();
    if (!handler) return;
    try {
        (*handler)(tmux_name, machine_id);
    } catch (const std::exception& e) {
        log::warn("brek_core::snapshot", "snapshot: on_phone_submit {}/{}: {}", machine_id, tmux_name, e.what());
    }
}

}  // namespace brek::session_snapshot
