#include "session_tools/messaging.h"

#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "fleet_link/fleet_link.h"
#include "machine/machine.h"
#include "session_log/records.h"
#include "session_target/session_target.h"
#include "session_tools/callers.h"
#include "session_tools/machines.h"
#include "session_tools/services.h"
#include "tmux/paste.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kComm = "brek::comm";
const std::vector<std::string_view> kIdKeys = {"to_session_id", "to_id", "session_id"};
const std::vector<std::string_view> kNameKeys = {"session", "to_session", "name"};

Hook<MessagingServices> s_messaging;

MessagingServices messaging() {
    MessagingServices s;
    if (auto installed = s_messaging.get()) s = *installed;
    if (!s.route) s.route = [](const auto&, const auto&, std::optional<DirectTag>) { return RouteVerdict{}; };
    if (!s.send_cc) s.send_cc = [](const auto&, int64_t, const std::string&) {};
    if (!s.relay_accept) s.relay_accept = [](const json&, const Caller&) -> Result<std::string> {
        return fail("a relayed message must come from another Mac's Brek in this fleet");
    };
    if (!s.send_to_address) s.send_to_address = [](const RelayAddress& a, const auto&, const std::string&,
                                                    const std::optional<std::string>&) -> Result<std::string> {
        return fail(fmt::format("no fleet link to {}. Nothing was sent.", a.machine));
    };
    if (!s.send_to_project) s.send_to_project = [](const std::string& m, int64_t, const auto&, const std::string&,
                                                    const std::optional<std::string>&) -> Result<std::string> {
        return fail(fmt::format("no fleet link to {}. Nothing was sent.", m));
    };
    if (!s.converse_brek) s.converse_brek = [](const std::string& m, const json&, const Caller&) -> Result<std::string> {
        return fail(fmt::format("no Brek answers for {} here. Nothing was sent.", m));
    };
    if (!s.is_peer) s.is_peer = [](const std::string&) { return false; };
    if (!s.peer_runs_brek) s.peer_runs_brek = [](const std::string&) { return false; };
    if (!s.peers) s.peers = [] { return std::vector<std::string>{}; };
    if (!s.report_gate) s.report_gate = [](const auto&, const auto&, const std::string&) {
        return Result<std::optional<std::string>>(std::nullopt);
    };
    if (!s.apply_report) s.apply_report = [](int64_t, const std::string&, int64_t) {};
    return s;
}

std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The first of the name keys that holds an address of this form.
template <class Parse>
auto find_address(const json& arguments, Parse parse) -> decltype(parse(std::string_view())) {
    for (auto key : kNameKeys)
        if (auto text = string_arg(arguments, key))
            if (auto parsed = parse(*text)) return parsed;
    return std::nullopt;
}

constexpr std::string_view kNoReply = "[no reply needed]";

}  // namespace

void set_messaging_services(MessagingServices s) { s_messaging.set(std::move(s)); }
MessagingServices messaging_services() { return messaging(); }
void update_messaging_services(const std::function<void(MessagingServices&)>& change) { s_messaging.update(change); }
void detail::reset_messaging_services() { s_messaging.clear(); }

std::string_view tag_name(DirectTag tag) {
    switch (tag) {
        case DirectTag::Quick:
            return "quick";
        case DirectTag::UserNamed:
            return "user_named";
        case DirectTag::Emergency:
            return "emergency";
    }
    return "quick";
}

Result<std::optional<DirectTag>> tag_from_args(const json& arguments) {
    auto given = string_arg(arguments, "direct");
    if (!given || text::trim_unicode(*given).empty()) return std::optional<DirectTag>{};
    // Agents write the tag in many ways: "One-Off", "urgent", "named".
    std::string folded = text::ascii_lower(text::trim_unicode(*given));
    for (char& c : folded)
        if (c == '-') c = '_';
    if (folded == "quick" || folded == "one_off" || folded == "oneoff") return std::optional(DirectTag::Quick);
    if (folded == "user" || folded == "named" || folded == "user_named") return std::optional(DirectTag::UserNamed);
    if (folded == "emergency" || folded == "urgent") return std::optional(DirectTag::Emergency);
    return fail(fmt::format("unknown direct tag '{}': use quick, user_named or emergency", text::trim_unicode(*given)));
}

std::string tagged_body(DirectTag tag, std::string_view why, std::string_view message) {
    why = text::trim_unicode(why);
    if (why.empty()) return fmt::format("[direct: {}] {}", tag_name(tag), message);
    return fmt::format("[direct: {}: {}] {}", tag_name(tag), why, message);
}

std::string cc_body(DirectTag tag, std::string_view why, std::string_view target_name, int64_t target_id,
                    std::string_view body) {
    const std::u32string chars = text::to_utf32(body);
    const bool longer = chars.size() > 300;
    const std::string excerpt = longer ? text::from_utf32(std::u32string_view(chars).substr(0, 300)) : std::string(body);
    why = text::trim_unicode(why);
    return fmt::format("[cc: Brek -> {} (session {}), direct {}{}] {}{}", target_name, target_id, tag_name(tag),
                       why.empty() ? std::string() : fmt::format(": {}", why), excerpt, longer ? "…" : "");
}

namespace {

bool has_white_space(std::string_view s) {
    for (char32_t c : text::to_utf32(s))
        if (text::is_unicode_space(c)) return true;
    return false;
}

}  // namespace

std::optional<RelayAddress> parse_relay_address(std::string_view input) {
    const std::string_view t = text::trim_unicode(input);
    if (t.size() <= 5 || !t.starts_with("relay:")) return std::nullopt;
    const std::string_view rest = t.substr(6);
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size()) return std::nullopt;
    auto id = fleet_link::signed_decimal(rest.substr(slash + 1));
    if (!id || *id <= 0) return std::nullopt;
    const std::string machine(text::trim_unicode(rest.substr(0, slash)));
    if (machine.empty() || has_white_space(machine)) return std::nullopt;
    return RelayAddress{machine, *id};
}

std::optional<std::pair<int64_t, std::string>> parse_project_address(std::string_view input) {
    const std::string_view t = text::trim_unicode(input);
    if (t.empty() || (t[0] != 'P' && t[0] != 'p')) return std::nullopt;
    const std::string_view rest = t.substr(1);
    const auto at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto id = fleet_link::signed_decimal(text::trim_unicode(rest.substr(0, at)));
    if (!id || *id <= 0) return std::nullopt;
    const std::string machine(text::trim_unicode(rest.substr(at + 1)));
    if (machine.empty() || has_white_space(machine) || machine.find('/') != std::string::npos) return std::nullopt;
    return std::pair{*id, machine};
}

std::optional<std::string> parse_brek_address(std::string_view input) {
    const std::string_view t = text::trim_unicode(input);
    const auto at = t.find('@');
    if (at != 4 || text::ascii_lower(t.substr(0, 4)) != "brek") return std::nullopt;
    const std::string_view name = text::trim_unicode(t.substr(at + 1));
    if (name.empty() || has_white_space(name) || name.find('@') != std::string_view::npos ||
        name.find('/') != std::string_view::npos)
        return std::nullopt;
    return text::ascii_lower(name);
}

Result<std::string> tool_converse(const json& arguments, const Caller& caller) {
    auto s = messaging();
    if (const json* relay = brek::json::member(arguments, "relay"); relay && relay->is_object()) {
        // Only another machine's Brek hands messages on; a local agent writing a relay block is not one.
        if (!caller.relayed()) return fail("a relayed message must come from another Mac's Brek in this fleet");
        return s.relay_accept(arguments, caller);
    }
    auto message = string_arg(arguments, "message");
    if (!message) return fail("missing 'message'");
    if (message->empty()) return fail("'message' is empty");
    const auto tag = BREK_TRY(tag_from_args(arguments));
    const std::string why = string_arg(arguments, "why").value_or("");
    const auto message_id = string_arg(arguments, "message_id");

    if (auto address = find_address(arguments, parse_relay_address)) {
        const auto me = BREK_TRY(converse_caller(caller));
        auto dummy = session_log::TmuxSessionRecord{};
        dummy.tmux_name = "relay:" + address->machine + "/" + std::to_string(address->id);
        dummy.machine_id = address->machine;
        auto verdict = s.route(me, dummy, tag);
        if (verdict.kind == RouteVerdict::Kind::Refuse) return fail(verdict.refusal);
        const std::string body =
            verdict.kind == RouteVerdict::Kind::Direct && tag ? tagged_body(*tag, why, *message) : *message;
        auto sent = s.send_to_address(*address, me, body, message_id);
        if (sent && verdict.kind == RouteVerdict::Kind::Direct && verdict.manager_id && tag)
            s.send_cc(me, *verdict.manager_id, cc_body(*tag, why, dummy.tmux_name, address->id, *message));
        return sent;
    }
    std::optional<std::pair<int64_t, std::string>> project_address = find_address(arguments, parse_project_address);
    if (!project_address) {
        const json* pid = brek::json::member(arguments, "to_project_id");
        auto home = string_arg(arguments, "project_home");
        if (home && !text::trim(*home).empty() && pid && pid->is_number_integer() && pid->get<int64_t>() > 0)
            project_address = std::pair{pid->get<int64_t>(), text::trim(*home)};
    }
    if (project_address && s.is_peer(project_address->second)) {
        const auto me = BREK_TRY(converse_caller(caller));
        return s.send_to_project(project_address->second, project_address->first, me, *message, message_id);
    }
    if (auto brek = find_address(arguments, parse_brek_address)) return s.converse_brek(*brek, arguments, caller);

    auto query = session_target::from_args(arguments, kIdKeys, kNameKeys, false);
    auto machine = optional_machine(arguments, "to_machine_id");
    if (!machine) machine = optional_machine(arguments, "machine_id");
    query = session_target::with_machine(std::move(query), machine);

    auto resolution = session_target::resolve(query);
    if (query.project_id) {
        const auto* refusal = std::get_if<session_target::Refusal>(&resolution);
        const auto* target = std::get_if<session_target::Target>(&resolution);
        const bool no_manager =
            refusal && std::holds_alternative<session_target::Refusal::NoManager>(refusal->kind);
        if (no_manager || (target && target->managing_for_project_id)) {
            const auto me = BREK_TRY(converse_caller(caller));
            for (const auto& peer : s.peers()) {
                auto sent = s.send_to_project(peer, *query.project_id, me, *message, message_id);
                if (sent) return sent;
                log::info(kComm, "converse: P{} not on {}: {}", *query.project_id, peer, sent.error().message);
            }
        }
    }
    if (const auto* refusal = std::get_if<session_target::Refusal>(&resolution)) return fail(refusal->display());
    const auto target = std::get<session_target::Target>(resolution);
    const auto me = BREK_TRY(converse_caller(caller));

    std::string body = *message;
    RouteVerdict verdict;
    auto target_row = session_log::load_session(target.session_id);
    if (target_row && *target_row) {
        verdict = s.route(me, **target_row, tag);
        if (verdict.kind == RouteVerdict::Kind::Refuse) return fail(verdict.refusal);
        if (verdict.kind == RouteVerdict::Kind::Direct && tag) body = tagged_body(*tag, why, *message);
    }
    log::info(kComm, "comm.converse.send from='{}'(id={})@{} -> to_id={} label='{}' bytes={}", me.tmux_name, me.id,
              machine_id_new(me.machine_id), target.session_id, target.tmux_name, body.size());
    if (target_row && *target_row) {
        auto gated = s.report_gate(me, **target_row, body);
        if (!gated) {
            log::info(kComm, "report_shape: converse from #{} to #{} refused", me.id, target.session_id);
            return std::unexpected(gated.error());
        }
        if (*gated) {
            log::info(kComm, "report_shape: converse from #{} to #{} delivered flagged", me.id, target.session_id);
            body = **gated;
        }
    }
    const json* no_reply = brek::json::member(arguments, "no_reply");
    if (no_reply && no_reply->is_boolean() && no_reply->get<bool>() && !body.starts_with(kNoReply))
        body = std::string(kNoReply) + " " + body;
    s.apply_report(me.id, body, target.session_id);

    SendRequest request{me.tmux_name,     machine_id_new(me.machine_id), me.id, target.tmux_name,
                        target.machine_id, target.session_id,            body,  message_id};
    const SendReply reply = services().send(request);
    if (reply.kind != SendReply::Kind::Error && verdict.kind == RouteVerdict::Kind::Direct && verdict.manager_id && tag)
        s.send_cc(me, *verdict.manager_id, cc_body(*tag, why, target.tmux_name, target.session_id, *message));

    json from = json::object();
    from["session_id"] = me.id;
    from["tmux_name"] = me.tmux_name;
    json out = json::object();
    switch (reply.kind) {
        case SendReply::Kind::Delivered:
            log::info(kComm, "comm.converse.delivered to='{}'(id={}) from='{}'", reply.to, target.session_id,
                      me.tmux_name);
            out["detail"] = fmt::format(
                "Message delivered to '{}' (session_id {}) from '{}' — confirmed pasted into its pane.", reply.to,
                target.session_id, me.tmux_name);
            out["from"] = std::move(from);
            out["ok"] = true;
            out["status"] = "delivered";
            out["target"] = target.echo();
            return compact(out);
        case SendReply::Kind::Accepted:
            out["detail"] = fmt::format(
                "Message to '{}' (session_id {}) accepted: state={}, inbox_id={}. Check delivery_status with this "
                "inbox_id. Submitted means terminal input accepted; agent acknowledgement is separate.",
                reply.to, target.session_id, reply.state, reply.inbox_id);
            out["inbox_id"] = reply.inbox_id;
            out["job_id"] = reply.job_id ? json(*reply.job_id) : json(nullptr);
            out["ok"] = true;
            out["state"] = reply.state;
            out["status"] = "accepted";
            out["target"] = target.echo();
            return compact(out);
        case SendReply::Kind::Error:
            log::warn(kComm, "comm.converse.FAILED to_id={} from='{}': {}", target.session_id, me.tmux_name, reply.error);
            return fail(reply.error);
        case SendReply::Kind::Other:
            break;
    }
    return fail("unexpected mesh response");
}

Result<std::string> interrupt_and_inject(int64_t target_id, const std::optional<std::string>& message,
                                         const std::string& caller_name, std::optional<int64_t> caller_id,
                                         const std::optional<std::string>& caller_machine) {
    auto loaded = session_log::load_session(target_id);
    if (!loaded) return fail(fmt::format("failed to load session {}: {}", target_id, loaded.error().message));
    if (!*loaded) return fail(fmt::format("no session with id {}", target_id));
    const auto row = std::move(**loaded);
    const tmux::Machine machine = BREK_TRY(resolve_machine_id(row.machine_id));
    if (auto pressed = tmux::send_keys(row.tmux_name, "Escape", false, machine); !pressed)
        return fail(fmt::format("interrupt (ESC) failed for '{}': {}", row.tmux_name, pressed.error().message));
    log::info(kComm, "comm.interrupt.esc to='{}'(id={}) machine='{}' remote={}", row.tmux_name, row.id, row.machine_id,
              !machine.is_local());
    const std::string text = message ? text::trim(*message) : std::string();
    if (text.empty()) return fmt::format("Interrupted '{}' (session_id {}) — sent Escape, no message.", row.tmux_name, row.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    SendRequest request{caller_name, caller_machine.value_or("local"), caller_id, row.tmux_name, row.machine_id, row.id,
                        text,        std::nullopt};
    const SendReply reply = services().send(request);
    switch (reply.kind) {
        case SendReply::Kind::Delivered:
            log::info(kComm, "comm.interrupt.delivered to='{}'(id={}) from='{}' bytes={}", reply.to, row.id, caller_name,
                      text.size());
            return fmt::format("Interrupted '{}' (session_id {}) and injected your message as its next turn.", reply.to,
                               row.id);
        case SendReply::Kind::Accepted:
            return fmt::format("Interrupted '{}'; correction accepted as inbox {} ({}).", reply.to, reply.inbox_id,
                               reply.state);
        case SendReply::Kind::Error:
            return fail(fmt::format("Sent Escape to '{}' but message delivery failed: {}", row.tmux_name, reply.error));
        case SendReply::Kind::Other:
            break;
    }
    return fail("unexpected mesh response");
}

Result<std::string> tool_interrupt_session(const json& arguments, const Caller& caller) {
    if (auto refused = refuse_remote_caller(caller, "interrupt_session")) return fail(*refused);
    auto query = session_target::from_args(arguments, kIdKeys, kNameKeys, false);
    auto machine = optional_machine(arguments, "to_machine_id");
    if (!machine) machine = optional_machine(arguments, "machine_id");
    query = session_target::with_machine(std::move(query), machine);
    auto resolution = session_target::resolve(query);
    if (const auto* refusal = std::get_if<session_target::Refusal>(&resolution)) return fail(refusal->display());
    const auto target = std::get<session_target::Target>(resolution);

    const auto message = string_arg(arguments, "message");
    const auto tag = BREK_TRY(tag_from_args(arguments));
    const std::string why = string_arg(arguments, "why").value_or("");
    const auto me = BREK_TRY(caller_row(caller));
    auto s = messaging();
    std::optional<std::string> body = message;
    RouteVerdict verdict;
    if (auto target_row = session_log::load_session(target.session_id); me && target_row && *target_row) {
        verdict = s.route(*me, **target_row, tag);
        if (verdict.kind == RouteVerdict::Kind::Refuse) return fail(verdict.refusal);
        if (verdict.kind == RouteVerdict::Kind::Direct && tag && message) body = tagged_body(*tag, why, *message);
    }
    std::string name;
    if (me) name = me->tmux_name;
    else if (auto explicit_name = string_arg(arguments, "from_session"); explicit_name && !text::trim(*explicit_name).empty())
        name = text::trim(*explicit_name);
    else if (!caller.session_id) name = detect_tmux_session().value_or("");
    std::optional<std::string> from_machine = me ? std::optional(machine_id_new(me->machine_id)) : std::nullopt;

    const std::string detail = BREK_TRY(interrupt_and_inject(target.session_id, body, name, caller.session_id, from_machine));
    if (me && verdict.kind == RouteVerdict::Kind::Direct && verdict.manager_id && tag)
        s.send_cc(*me, *verdict.manager_id,
                  cc_body(*tag, why, target.tmux_name, target.session_id, "(interrupted) " + message.value_or("")));
    json out = json::object();
    out["detail"] = detail;
    out["ok"] = true;
    out["status"] = body && !text::trim(*body).empty() ? "interrupted_and_sent" : "interrupted";
    out["target"] = target.echo();
    return compact(out);
}

}  // namespace brek::session_tools
