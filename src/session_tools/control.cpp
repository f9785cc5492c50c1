#include "session_tools/control.h"

#include "base/hook.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/context.h"
#include "session_log/roles.h"
#include "session_target/session_target.h"
#include "session_tools/callers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

namespace brek::session_tools {

using json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "brek_core::mcp_handler";
constexpr auto kTokenLife = std::chrono::seconds(120);

struct Pending {
    std::string token;
    int64_t caller = 0;
    int64_t target = 0;
    std::string target_name;
    std::string payload;
    std::chrono::steady_clock::time_point made;
};

std::mutex s_pending_mutex;
std::vector<Pending> s_pending;
Hook<AskUser> s_ask;

std::string new_token(int64_t caller, int64_t target) {
    // Per-process random key: tokens cannot be predicted from the ids and the time.
    static const std::string key = [] {
        std::random_device rd;
        std::string k;
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = rd();
            k.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        return k;
    }();
    const auto nanos = std::chrono::system_clock::now().time_since_epoch().count();
    const uint64_t h = text::siphash13(key + fmt::format("{}:{}:{}", caller, target, nanos));
    return fmt::format("{:016x}", h);
}

void drop_expired() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(s_pending, [&](const Pending& p) { return now - p.made > kTokenLife; });
}

std::string promotion_refused(std::string_view code, const std::string& summary) {
    json out = json::object();
    out["code"] = code;
    out["ok"] = false;
    out["summary"] = summary;
    out["verb"] = "promote_manager";
    return compact(out);
}

std::optional<std::string> trimmed_text(const json& arguments, std::string_view key) {
    const json* v = brek::json::member(arguments, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = text::trim(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<double> number_of(const json* v) {
    if (!v || v->is_null()) return std::nullopt;
    double d = 0;
    if (v->is_number()) d = v->get<double>();
    else if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        char* end = nullptr;
        d = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
    } else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

const std::vector<std::string>& session_control_verbs() {
    static const std::vector<std::string> verbs = {
        "overview", "open", "switch", "next_waiting", "back", "new_session", "close", "interrupt", "talk_to",
        "stop_talking", "show_preview", "hide_preview", "list", "show_window", "show_project", "project_sessions",
        "project_files", "project_journal", "expand_project", "collapse_project", "collapse_all", "roster",
        "settings", "add_project", "palette", "palette_run", "palette_close", "state", "files_go", "files_preview",
        "promote_manager", "show_sidebar", "hide_sidebar", "toggle_sidebar", "home", "key", "close_popup",
        "window_size", "palette_list"};
    return verbs;
}

void set_promotion_asker(AskUser ask) { s_ask.set(std::move(ask)); }

void detail::reset_promotions() {
    std::lock_guard lock(s_pending_mutex);
    s_pending.clear();
    s_ask.clear();
}

void detail::age_promotions(std::chrono::seconds by) {
    std::lock_guard lock(s_pending_mutex);
    for (auto& p : s_pending) p.made -= by;
}

Result<std::string> call_session_control(std::string_view verb, std::string_view payload) {
    auto& slot = mcp_handler::SESSION_CONTROL_FN;
    std::lock_guard lock(slot.mutex());
    const auto fn = slot.get_locked();
    if (!fn) return fail("session control not available (callback not registered — is the app running?)");
    if (auto bad = mcp_handler::interior_nul(verb)) return fail(*bad);
    if (auto bad = mcp_handler::interior_nul(payload)) return fail(*bad);
    const std::string v(verb), p(payload);
    std::unique_ptr<char, decltype(&std::free)> answer(fn(v.c_str(), p.c_str()), &std::free);
    if (!answer) return std::string("{}");
    return text::utf8_lossy(answer.get());
}

Result<std::string> answer_promotion(const std::string& token, bool yes) {
    Pending found;
    {
        std::lock_guard lock(s_pending_mutex);
        drop_expired();
        auto it = std::find_if(s_pending.begin(), s_pending.end(), [&](const Pending& p) { return p.token == token; });
        if (it == s_pending.end())
            return promotion_refused("bad_token", "That confirmation is not valid any more. Ask to make the session "
                                                  "Manager again.");
        found = *it;
        s_pending.erase(it);
    }
    if (!yes) {
        log::info(kLog, "promote_manager: the user declined making #{} Manager (asked by #{})", found.target, found.caller);
        return promotion_refused("declined", fmt::format("The user said no: {} stays as it is.", found.target_name));
    }
    log::info(kLog, "promote_manager: the user confirmed making #{} Manager (asked by #{})", found.target, found.caller);
    json payload = json::parse(found.payload);
    payload["confirm_token"] = found.token;
    return call_session_control("promote_manager", compact(payload));
}

Result<std::string> tool_session_control(const json& arguments, const Caller& caller) {
    const auto verb = trimmed_text(arguments, "verb");
    if (!verb) return fail("missing 'verb'");
    const auto& verbs = session_control_verbs();
    if (std::find(verbs.begin(), verbs.end(), *verb) == verbs.end()) {
        std::string all;
        for (const auto& v : verbs) all += (all.empty() ? "" : ", ") + v;
        return fail(fmt::format("unknown verb '{}'. Use one of: {}", *verb, all));
    }
    if (auto refused = refuse_remote_caller(caller, "session_control")) return fail(*refused);

    json payload = json::object();
    for (const char* key : {"name", "path", "url", "confirm_token", "agent", "text"})
        if (auto v = trimmed_text(arguments, key)) payload[key] = *v;
    const json* w = brek::json::member(arguments, "w");
    if (!w || w->is_null()) w = brek::json::member(arguments, "width");
    if (auto n = number_of(w)) payload["w"] = *n;
    const json* h = brek::json::member(arguments, "h");
    if (!h || h->is_null()) h = brek::json::member(arguments, "height");
    if (auto n = number_of(h)) payload["h"] = *n;
    if (!payload.contains("name"))
        if (auto key = trimmed_text(arguments, "key")) payload["name"] = *key;

    const bool exact = *verb == "close" || *verb == "interrupt" || *verb == "promote_manager";
    const auto id = mcp_handler::optional_id(arguments, "session_id");
    std::optional<session_target::Target> target;
    if (exact || id) {
        auto query = session_target::from_args(arguments, {"session_id"}, {"name", "session", "target"}, !exact);
        auto resolution = session_target::resolve(query);
        if (const auto* refusal = std::get_if<session_target::Refusal>(&resolution)) {
            json out = refusal->to_json();
            out["summary"] = refusal->message();
            out["verb"] = *verb;
            return compact(out);
        }
        target = std::get<session_target::Target>(resolution);
        payload["name"] = target->tmux_name;
        payload["session_id"] = target->session_id;
        payload["machine_id"] = target->machine_id;
        payload["project"] = target->project;
    }

    if (*verb == "promote_manager" && target) {
        if (!caller.session_id)
            return promotion_refused("forbidden", "Making a Manager needs the caller's session id; this pane has none.");
        if (auto may = session_log::may_promote_manager(*caller.session_id, target->session_id); !may)
            return promotion_refused("forbidden", may.error().message);
        const auto token = trimmed_text(arguments, "confirm_token");
        std::lock_guard lock(s_pending_mutex);
        drop_expired();
        if (token) {
            // Only the user holds a token; one an agent passes back is never taken for the user's yes.
            return promotion_refused("bad_token", fmt::format("That confirmation is not valid any more. Ask to make {} "
                                                              "Manager again.",
                                                              target->tmux_name));
        }
        const std::string question =
            fmt::format("Make {} the Manager of {}? Any other Manager there becomes an engineer.", target->tmux_name,
                        target->project);
        auto ask = s_ask.get();
        if (!ask)
            return promotion_refused("unavailable",
                                     "The user cannot be asked to confirm right now; nothing changed. Ask the user in "
                                     "your pane instead.");
        std::erase_if(s_pending, [&](const Pending& p) { return p.caller == *caller.session_id; });
        Pending p{new_token(*caller.session_id, target->session_id), *caller.session_id, target->session_id,
                  target->tmux_name, compact(payload), std::chrono::steady_clock::now()};
        if (auto asked = (*ask)(p.token, question, p.caller, p.target); !asked)
            return promotion_refused("unavailable", "The user could not be asked: " + asked.error().message);
        s_pending.push_back(std::move(p));
        json out = json::object();
        out["code"] = "needs_confirmation";
        out["ok"] = true;
        out["summary"] = question + " The user has been asked to confirm; the change happens only when they say yes.";
        out["verb"] = "promote_manager";
        return compact(out);
    }

    const std::string answer = BREK_TRY(call_session_control(*verb, compact(payload)));
    if (target) {
        auto parsed = brek::json::parse(answer);
        if (parsed && parsed->is_object()) {
            (*parsed)["resolved"] = target->echo();
            return compact(*parsed);
        }
    }
    return answer;
}

}  // namespace brek::session_tools
