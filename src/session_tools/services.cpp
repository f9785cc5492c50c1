#include "session_tools/services.h"

#include "agent_delivery/agent_delivery.h"
#include "agent_inbox/agent_inbox.h"
#include "base/env.h"
#include "base/hook.h"
#include "base/log.h"
#include "delivery/delivery.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace brek::session_tools {
namespace {

constexpr std::string_view kComm = "brek::comm";

Hook<Services> s_services;

bool is_virtual_machine(std::string_view machine) {
    return machine == "web" || machine == "ios" || machine == "iphone" || machine == "android";
}

// The send without the hub: the message goes into the recipient's inbox (a
// durable job with it), and this thread drains the recipient's queue until
// the pane confirms the paste or the confirmation limit passes.
SendReply local_send(const SendRequest& r) {
    SendReply out;
    agent_inbox::Message m;
    m.from_session = r.from;
    m.from_machine = r.from_machine;
    m.to_session = r.to;
    m.to_machine = r.to_machine;
    m.body = r.message;
    m.kind = "message";
    m.from_session_id = r.from_id;
    m.to_session_id = r.to_id;
    m.key = r.message_id;
    auto id = agent_inbox::send(m);
    if (!id) {
        out.kind = SendReply::Kind::Error;
        out.error = "message not accepted: " + id.error().message;
        return out;
    }
    out.to = r.to;
    out.inbox_id = *id;
    if (is_virtual_machine(r.to_machine)) {
        out.kind = SendReply::Kind::Accepted;
        out.state = "queued";
        return out;
    }
    const int limit = confirm_seconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    std::string last = "queued";
    for (;;) {
        (void)agent_delivery::drain_one(r.to_id, r.to_machine);
        auto receipt = agent_delivery::receipt_for_inbox(*id);
        if (receipt && *receipt) {
            const auto state = (*receipt)->state;
            last = std::string(delivery::spelling(state));
            if (state == delivery::State::Submitted || state == delivery::State::Acknowledged) {
                out.kind = SendReply::Kind::Delivered;
                return out;
            }
            if (state == delivery::State::Failed || state == delivery::State::Cancelled) {
                out.kind = SendReply::Kind::Error;
                out.error = fmt::format("delivery to '{}' (inbox id {}) could not be confirmed: {}", r.to, *id,
                                        (*receipt)->last_error.value_or(last));
                return out;
            }
        } else if (receipt) {
            // No delivery job (not a durable message): written, delivery goes on elsewhere.
            out.kind = SendReply::Kind::Accepted;
            out.state = "queued";
            return out;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.kind = SendReply::Kind::Error;
    out.error = fmt::format(
        "NOT confirmed delivered to '{}' (inbox id {}): the message was queued but its pane subscriber did not confirm "
        "a paste within {}s (last status: {}). The recipient may be unreachable, its tmux pane gone, or its subscriber "
        "down. Verify the pane before relying on this — do NOT assume it landed.",
        r.to, *id, limit, last);
    log::warn(kComm, "comm.converse.unconfirmed to='{}' inbox_id={}", r.to, *id);
    return out;
}

}  // namespace

int confirm_seconds() {
    auto v = env::value("BREK_MESH_DELIVERY_CONFIRM_SECS");
    if (v && v->size() == 1 && (*v)[0] >= '1' && (*v)[0] <= '9') return (*v)[0] - '0';
    return 6;
}

Services services() {
    Services s;
    if (auto installed = s_services.get()) s = *installed;
    if (!s.ensure_delivery) s.ensure_delivery = [](int64_t, const std::string&, const std::string&) {};
    if (!s.stop_delivery) s.stop_delivery = [](int64_t) {};
    if (!s.on_agent_started)
        s.on_agent_started = [](int64_t, std::optional<int64_t>, bool, const std::string&, const std::string&) {};
    if (!s.release_voice_hold) s.release_voice_hold = [](int64_t) {
        nlohmann::json r = nlohmann::json::object();
        r["status"] = "not_held";
        return r;
    };
    if (!s.send) s.send = local_send;
    if (!s.resolve_agent_binary) s.resolve_agent_binary = []() -> Result<std::string> {
        if (auto bin = env::value("BREK_AGENT_BIN"); bin && !bin->empty()) return *bin;
        return fail("brek-agent binary not found (set BREK_AGENT_BIN)");
    };
    return s;
}

void set_services(Services s) { s_services.set(std::move(s)); }
void detail::reset_services() { s_services.clear(); }

}  // namespace brek::session_tools
