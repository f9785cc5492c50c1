#include "manager_call/manager_call.h"

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "manager_call/bridge_http.h"
#include "phone/phone.h"
#include "scheduler/tasks.h"
#include "session_log/db.h"
#include "session_log/record.h"
#include "session_target/unicode.h"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cmath>

namespace brek::manager_call {
namespace {

using nlohmann::json;

constexpr std::string_view kLog = "brek_core::manager_call";
constexpr uint32_t kCallBackLimit = 2;

Hook<JournalBeat> s_journal;

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<bool> callkit() {
    auto dir = phone::brek_dir();
    if (!dir) return std::nullopt;
    auto text = paths::read_file(*dir / "call_capability.json", 1 << 20);
    if (!text) return std::nullopt;
    auto v = json::parse(*text, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("callkit");
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::string token_tail(const std::string& token) {
    if (token.size() <= 6) return token;
    return "\u2026" + token.substr(token.size() - 6);
}

// A status as a signed 64-bit integer; 0 when missing, fractional or out of range.
int64_t status_of(const json& answer) {
    if (!answer.is_object()) return 0;
    auto it = answer.find("status");
    if (it == answer.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        const auto u = it->get<uint64_t>();
        return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
    }
    return 0;
}

std::string reason_of(const json& answer) {
    if (!answer.is_object()) return {};
    auto it = answer.find("reason");
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string not_manager() {
    return compact(json{{"detail", "only a Manager may ring the user's phone; use notify_user to report, or "
                                   "await_human to ask"},
                        {"result", "not_manager"}});
}

}  // namespace

Hook<JournalBeat>& journal_hook() { return s_journal; }

std::string reason_key(std::string_view reason) {
    std::string joined;
    for (auto w : text::unicode_words(reason)) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    std::u32string cps = text::to_utf32(joined);
    for (auto& c : cps) c = session_target::unicode::lower(c);
    return text::from_utf32(cps);
}

std::optional<std::filesystem::path> state_path() {
    auto dir = phone::brek_dir();
    if (!dir) return std::nullopt;
    return *dir / "manager-call-state.json";
}

std::map<std::string, uint32_t> load_state() {
    std::map<std::string, uint32_t> out;
    auto path = state_path();
    if (!path) return out;
    auto text = paths::read_file(*path, 1 << 20);
    if (!text) return out;
    auto v = json::parse(*text, nullptr, false);
    if (!v.is_object()) return out;
    auto cb = v.find("callbacks");
    if (cb == v.end() || !cb->is_object()) return out;
    for (auto it = cb->begin(); it != cb->end(); ++it)
        if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) out[it.key()] = it->get<uint32_t>();
    return out;
}

void save_state(const std::map<std::string, uint32_t>& callbacks) {
    auto path = state_path();
    if (!path) return;
    std::string text = "{\n  \"callbacks\": ";
    if (callbacks.empty()) {
        text += "{}";
    } else {
        text += "{\n";
        bool first = true;
        for (const auto& [key, count] : callbacks) {
            if (!first) text += ",\n";
            first = false;
            text += "    " + compact(json(key)) + ": " + std::to_string(count);
        }
        text += "\n  }";
    }
    text += "\n}";
    // Beside the file and renamed over it: a reader never meets half a state.
    (void)paths::write_atomic(*path, text, 0600);
}

std::string new_call_id() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    const uint32_t low = static_cast<uint32_t>(t);
    const uint32_t upper = static_cast<uint32_t>(static_cast<uint64_t>(t >> 64));
    const uint32_t pid = static_cast<uint32_t>(::getpid()) << 20;
    return fmt::format("{:08x}", low ^ upper ^ pid);
}

int64_t wait_of(const json& arguments) {
    int64_t wait = 45;
    if (arguments.is_object())
        if (auto it = arguments.find("wait_s"); it != arguments.end()) {
            if (it->is_number_integer())
                wait = it->get<int64_t>();
            else if (it->is_number_unsigned())
                wait = 120;
        }
    return std::clamp<int64_t>(wait, 10, 120);
}

RingOutcome ring(const std::string& reason, const std::string& target, const std::string& caller_name, int64_t wait_s,
                 std::string_view bridge) {
    const auto voip = tokens_in("voip_tokens.json");
    const auto alert = tokens_in("alert_tokens.json");
    bool use_voip = false;
    if (!voip.empty())
        use_voip = !(callkit() == false && !alert.empty());
    else if (alert.empty())
        return Unreachable{json{{"detail", "no VoIP or alert token yet: the phone sends them when the Brek app opens "
                                           "(:8480/voip_token, :8480/alert_token)"},
                                {"result", "unreachable"}}};
    const std::string push_type = use_voip ? "voip" : "alert";
    const std::string topic = use_voip ? std::string(kAppTopic) + ".voip" : std::string(kAppTopic);
    const std::string file = use_voip ? "voip_tokens.json" : "alert_tokens.json";
    const auto& tokens = use_voip ? voip : alert;
    const std::string call_id = new_call_id();

    json payload{{"call_id", call_id}, {"caller", caller_name}, {"target", target}, {"reason", reason}};
    if (!use_voip)
        payload["aps"] = json{{"alert", json{{"title", "Brek"}, {"body", caller_name + " is calling"}}},
                              {"category", "brek.call"},
                              {"interruption-level", "time-sensitive"},
                              {"sound", "default"}};

    int accepted = 0;
    std::vector<std::string> failures;
    for (const auto& [token, env] : tokens) {
        auto answer = apns_send(json{{"token", token}, {"env", env}, {"topic", topic}, {"push_type", push_type},
                                     {"payload", payload}});
        if (!answer) return Failed{answer.error().message};
        const int64_t status = status_of(*answer);
        const std::string why = reason_of(*answer);
        log::info(kLog, "manager-call: call {} ring ({}) {} env={} apns={} {}", call_id, push_type, token_tail(token),
                  env, status, why);
        if (status == 200) {
            ++accepted;
            continue;
        }
        if (status == 410 || why == "BadDeviceToken") drop_token(file, token);
        failures.push_back(fmt::format("apns {} {}", status, why));
    }
    if (accepted == 0) return Failed{"the ring did not go: " + fmt::format("{}", fmt::join(failures, "; "))};

    const std::string body = compact(json{{"call_id", call_id}, {"timeout_s", wait_s}});
    auto reply = post_json(std::string(bridge) + "/call/await", body, std::chrono::seconds(wait_s + 5));
    const std::string lead = fmt::format("rang ({}) but the bridge could not wait for the answer: ", call_id);
    if (!reply) return Failed{lead + reply.error().message};
    if (reply->status >= 400) return Failed{lead + fmt::format("HTTP status {}", reply->status)};
    auto v = json::parse(reply->body, nullptr, false);
    if (v.is_discarded()) return Failed{"the bridge's answer is not JSON: " + text::debug_quoted(reply->body)};
    std::string result = "missed";
    if (v.is_object())
        if (auto it = v.find("result"); it != v.end() && it->is_string()) result = it->get<std::string>();
    return Rang{result, call_id};
}

std::expected<int64_t, std::string> schedule_call_back(const session_log::TmuxSessionRecord& session,
                                                       const std::string& reason, const std::string& when_text) {
    const std::string text = when_text.size() >= 3 && when_text.starts_with("in ") ? when_text : "in " + when_text;
    auto when = scheduler::parse_when(text, scheduler::now_s());
    if (!when) return std::unexpected(when.error().message);
    auto conn = session_log::shared_rw();
    if (!conn) return std::unexpected(conn.error().message);
    scheduler::NewScheduled t;
    t.task = "Call the user again about: " + reason;
    t.when_text = text;
    t.repeat = when->repeat;
    t.target_kind = "session";
    t.target_session_id = session.id;
    t.created_by = session.id;
    t.target_project = session.project_path;
    t.next_run = when->first_run;
    auto id = scheduler::add_into(conn->conn(), t);
    if (!id) return std::unexpected(id.error().message);
    return *id;
}

std::expected<std::string, std::string> call(const json& arguments, const session_log::TmuxSessionRecord& session,
                                             std::string_view bridge, Caller caller) {
    // A claimed id is no Manager: only a caller the tool server proved may ring.
    if (!session.is_manager() || caller != Caller::Proven) return std::unexpected(not_manager());
    std::string reason;
    if (arguments.is_object())
        if (auto it = arguments.find("reason"); it != arguments.end() && it->is_string())
            reason = text::trim(it->get<std::string>());
    if (reason.empty()) return std::unexpected(std::string("missing 'reason': it is shown on the call screen"));
    const int64_t wait = wait_of(arguments);
    std::string retry_in;
    if (arguments.is_object())
        if (auto it = arguments.find("retry_in"); it != arguments.end() && it->is_string())
            retry_in = text::trim(it->get<std::string>());
    auto state = load_state();

    if (auto refusal = phone::call_gate(phone::load(), phone::local_minute_now())) {
        log::info(kLog, "manager-call: #{} not rung: {}", session.id, compact(*refusal));
        return compact(*refusal);
    }

    const auto outcome = ring(reason, "id:" + std::to_string(session.id), "Manager", wait, bridge);
    if (auto f = std::get_if<Failed>(&outcome)) return std::unexpected(f->detail);
    if (auto u = std::get_if<Unreachable>(&outcome)) return compact(u->answer);
    const auto& rang = std::get<Rang>(outcome);
    json answer{{"call_id", rang.call_id}, {"result", rang.result}};

    if ((rang.result == "focus" || rang.result == "missed" || rang.result == "declined") && !retry_in.empty()) {
        const std::string key = reason_key(reason);
        const uint32_t count = state.count(key) ? state[key] : 0;
        if (count < kCallBackLimit) {
            auto task = schedule_call_back(session, reason, retry_in);
            if (!task) return std::unexpected(task.error());
            state[key] = count + 1;
            save_state(state);
            answer["retry_task_id"] = *task;
        } else {
            answer["retry"] = fmt::format("not scheduled: {} call-backs for this reason already", kCallBackLimit);
        }
    }

    if (session.project_id)
        if (auto beat = s_journal.get())
            (*beat)(*session.project_id, session.tmux_name, "Called the user: " + rang.result,
                    "Reason: " + reason + ". Call " + rang.call_id + ".");
    const std::string text = compact(answer);
    log::info(kLog, "manager-call: call {} by #{} -> {}", rang.call_id, session.id, text);
    return text;
}

std::string test_call(std::string_view bridge) {
    const auto outcome = ring("Test call from Brek Settings", "brek-gate", "Brek", 40, bridge);
    json answer;
    if (auto r = std::get_if<Rang>(&outcome))
        answer = json{{"call_id", r->call_id}, {"result", r->result}};
    else if (auto f = std::get_if<Failed>(&outcome))
        answer = json{{"detail", f->detail}, {"result", "failed"}};
    else
        answer = std::get<Unreachable>(outcome).answer;
    const auto result = answer.find("result");
    phone::log_test_call(result != answer.end() && result->is_string() ? result->get<std::string>() : "?");
    return compact(answer);
}

}  // namespace brek::manager_call
