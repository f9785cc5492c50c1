#include "brek_pane.h"

#include "base/json.h"
#include "base/log.h"
#include "decisions/decisions.h"
#include "ffi/conventions.h"
#include "gate_outbox/gate_outbox.h"
#include "inbox_to_pane/inbox_to_pane.h"
#include "manager_call/manager_call.h"
#include "mcp_handler/app_slots.h"
#include "mesh_hub/mesh_hub.h"
#include "mesh_hub/services.h"
#include "phone/phone.h"
#include "receipts/receipts.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace {

constexpr std::string_view kLog = "brek_core::ffi";

// The services the delivery and decisions modules take from the layers above them.
void install_services() {
    brek::inbox_to_pane::install();
    brek::gate_outbox::set_gate_call([](std::string_view op, std::string_view args) {
        return brek::mcp_handler::call_human_gate(op, args);
    });
    brek::decisions::Services s;
    s.deliver_answer = [](std::optional<int64_t> session_id, const std::string& target,
                          const std::string& text) -> std::optional<std::string> {
        brek::mesh::Json members{{"from", "phone"}, {"to", target}, {"text", text}};
        if (session_id) members["to_id"] = *session_id;
        auto request = brek::mesh::make_request("send", members);
        if (!request) return request.error().message;
        auto reply = brek::mesh::process_request(std::move(*request));
        if (reply.value("type", "") == "error") return reply.value("message", std::string("the hub refused it"));
        return std::nullopt;
    };
    brek::decisions::set_services(std::move(s));

    // What the hub takes of pane delivery, decisions, receipts and the phone.
    brek::mesh::services_hook().update([](brek::mesh::Services& hub) {
        using brek::mesh::Json;
        hub.ensure_pane_worker = [](int64_t id, const std::string& name, const std::string& machine) {
            brek::inbox_to_pane::ensure_for(id, name, machine);
        };
        hub.stop_pane_workers = [](const std::string& name) { brek::inbox_to_pane::stop_all_for_session(name); };
        hub.start_pane_workers = [] { brek::inbox_to_pane::start_all(); };
        hub.close_stale_gates = [] { (void)brek::gate_outbox::close_stale(); };
        hub.open_decisions = [] {
            Json list = Json::array();
            for (const auto& d : brek::decisions::open_decisions()) list.push_back(Json::parse(d.dump()));
            return list;
        };
        hub.answer_decision = [](const std::string& id, const std::string& answer) -> brek::Result<Json> {
            // The hub takes this only from the paired phone's WebSocket: one of the user's own channels.
            const auto outcome = brek::decisions::answer_with(id, answer);
            const brek::decisions::Closed* record = nullptr;
            if (auto* t = std::get_if<brek::decisions::Outcome::Taken>(&outcome.value)) record = &t->record;
            if (auto* c = std::get_if<brek::decisions::Outcome::AlreadyClosed>(&outcome.value)) record = &c->record;
            if (!record) return brek::fail(std::get<brek::decisions::Outcome::Refused>(outcome.value).message);
            return Json{{"id", record->id},
                        {"answer", record->answer ? Json(*record->answer) : Json()},
                        {"by", record->by}};
        };
        hub.report_receipt = [](const Json& receipt) {
            auto reply = brek::receipts::http_report(nlohmann::json::parse(receipt.dump()),
                                                     brek::receipts::Reporter::Phone);
            return std::pair<int, Json>(reply.status, Json::parse(reply.body.dump()));
        };
        hub.phone_prefs = [] {
            const auto prefs = brek::phone::load();
            return std::pair<bool, bool>(prefs.notify_done, prefs.notify_questions);
        };
    });
}

// Filled when the library loads, before the application's first call: the
// hub's start runs the workers and the stale-gate sweep through these slots.
const bool s_installed = (install_services(), true);

std::string presence_of(const char* presence) {
    auto p = brek::ffi::arg_text(presence);
    return p ? *p : std::string("active");
}

}  // namespace

extern "C" BREK_EXPORT void brek_pane_delivery_start(void) {
    brek::ffi::guard([] {
        (void)s_installed;
        brek::inbox_to_pane::start_all();
    });
}

extern "C" BREK_EXPORT void brek_session_delivery_ensure(int64_t session_id, const char* tmux_name,
                                                         const char* machine) {
    brek::ffi::guard([&] {
        auto name = brek::ffi::arg_text(tmux_name);
        auto where = brek::ffi::arg_text(machine);
        if (!name || !where) return;
        brek::inbox_to_pane::ensure_for(session_id, *name, *where);
    });
}

extern "C" BREK_EXPORT void brek_set_apns_fn(BrekApnsFn fn) {
    brek::ffi::guard([&] {
        brek::manager_call::set_apns_fn(fn);
        brek::log::info("brek_core::manager_call", "manager-call: registered the app's APNs sender");
    });
}

extern "C" BREK_EXPORT bool brek_mac_ask_open(const char* id, const char* title, const char* question,
                                              const char* presence, bool phone_voice) {
    return brek::ffi::guard([&] {
        auto i = brek::ffi::arg_text(id);
        auto t = brek::ffi::arg_text(title);
        auto q = brek::ffi::arg_text(question);
        if (!i || !t || !q) return false;
        const std::string state = presence_of(presence);
        const auto [to_phone, spoken] = brek::decisions::ask_route(state, phone_voice);
        brek::decisions::open_mac_ask(*i, *t, *q, to_phone, spoken);
        brek::log::info(kLog, "mac-ask: {} state={} phone_voice={} to_phone={} spoken={}", *i, state, phone_voice,
                        to_phone, spoken);
        return to_phone;
    });
}

extern "C" BREK_EXPORT int32_t brek_mac_ask_reroute(const char* id, const char* presence, bool phone_voice) {
    return brek::ffi::guard([&]() -> int32_t {
        auto i = brek::ffi::arg_text(id);
        if (!i) return 0;
        const auto [phone, voice] = brek::decisions::reroute_mac_ask(*i, presence_of(presence), phone_voice);
        if (phone || voice) brek::log::info(kLog, "mac-ask: {} rerouted: phone={} voice={}", *i, phone, voice);
        return (phone ? 1 : 0) | (voice ? 2 : 0);
    });
}

extern "C" BREK_EXPORT void brek_mac_ask_close(const char* id, const char* answer, const char* by) {
    brek::ffi::guard([&] {
        auto i = brek::ffi::arg_text(id);
        auto a = brek::ffi::arg_text(answer);
        auto b = brek::ffi::arg_text(by);
        if (!i || !a || !b) return;
        brek::decisions::close_mac_ask(*i, *a, *b);
    });
}

extern "C" BREK_EXPORT char* brek_mac_ask_state(const char* id) {
    return brek::ffi::guard([&] {
        auto i = brek::ffi::arg_text(id);
        if (!i) return brek::ffi::json_to_cstring(nlohmann::json{{"by", "closed"}, {"open", false}});
        auto state = brek::decisions::mac_ask_state(*i);
        if (!state) return brek::ffi::json_to_cstring(nlohmann::json{{"open", true}});
        return brek::ffi::json_to_cstring(nlohmann::json{
            {"answer", state->answer ? nlohmann::json(*state->answer) : nlohmann::json()},
            {"by", state->by},
            {"open", false}});
    });
}

extern "C" BREK_EXPORT bool brek_mac_ask_spoken(const char* line) {
    return brek::ffi::guard([&] {
        auto l = brek::ffi::arg_text(line);
        return l && brek::decisions::spoken_line(*l).has_value();
    });
}

extern "C" BREK_EXPORT char* brek_tailnet_name(void) {
    return brek::ffi::guard([] { return brek::ffi::cstring(brek::decisions::hub_name()); });
}

extern "C" BREK_EXPORT char* brek_decision_answer(const char* id, const char* answer) {
    return brek::ffi::guard([&] {
        auto i = brek::ffi::arg_text(id);
        auto a = brek::ffi::arg_text(answer);
        nlohmann::json body = nlohmann::json::object();
        if (i) body["id"] = *i;
        if (a) body["answer"] = *a;
        // The app is one of the user's own channels: it answers with the token it holds.
        if (i)
            if (auto token = brek::decisions::answer_token(*i)) body["token"] = *token;
        auto [code, reply] = brek::decisions::http_answer(body);
        reply["code"] = code;
        return brek::ffi::json_to_cstring(reply);
    });
}

extern "C" BREK_EXPORT char* brek_decisions_open_json(void) {
    return brek::ffi::guard([] {
        nlohmann::json list = nlohmann::json::array();
        for (auto& d : brek::decisions::open_decisions()) list.push_back(std::move(d));
        return brek::ffi::json_to_cstring(list);
    });
}

extern "C" BREK_EXPORT char* brek_receipt_report(const char* json) {
    return brek::ffi::guard([&] {
        auto text = brek::ffi::arg_text(json);
        nlohmann::json body;
        if (text)
            if (auto v = brek::json::parse(*text)) body = std::move(*v);
        auto reply = brek::receipts::http_report(body, brek::receipts::Reporter::App);
        reply.body["code"] = reply.status;
        return brek::ffi::json_to_cstring(reply.body);
    });
}

extern "C" BREK_EXPORT void brek_phone_log_test_call(const char* result) {
    brek::ffi::guard([&] {
        if (auto r = brek::ffi::arg_text(result)) brek::phone::log_test_call(*r);
    });
}
