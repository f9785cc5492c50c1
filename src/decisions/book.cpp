// The book of open decisions and the short history of closed ones, and the two
// lists of Mac-ask ids. Each behind its own lock, held only to edit or copy.

#include "decisions/decisions.h"
#include "decisions/internal.h"

#include "base/hook.h"
#include "base/log.h"
#include "receipts/receipts.h"
#include "session_log/lookup.h"
#include "session_target/unicode.h"
#include "world/world.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

namespace brek::decisions {
namespace {

constexpr size_t kHistory = 256;
namespace uc = session_target::unicode;

struct Book {
    std::mutex mutex;
    std::vector<Decision> open;
    std::deque<Closed> history;
    std::map<std::string, std::string> tokens;  // id -> answer token, while open or in the history
};

Book& book() {
    static Book b;
    return b;
}

Hook<Services> s_services;

std::string lower(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        uc::append(out, uc::lower(uc::decode(text, i, len)));
        i += len;
    }
    return out;
}

std::string new_token() {
    static std::mutex m;
    static std::random_device rd;
    std::lock_guard lock(m);
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out.push_back(hex[rd() & 15]);
    return out;
}

// Background work started here (pushes, the answer delivery), counted so tests can wait for it.
std::mutex s_bg_mutex;
std::condition_variable s_bg_cv;
int s_bg_running = 0;

}  // namespace

namespace detail_internal {

Services services() {
    auto s = s_services.get();
    return s ? *s : Services{};
}

std::mutex& phone_asks_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& phone_asks() {
    static std::vector<std::string> v;
    return v;
}
std::mutex& spoken_asks_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& spoken_asks() {
    static std::vector<std::string> v;
    return v;
}

bool start_background(const char* what, std::function<void()> body) {
    {
        std::lock_guard lock(s_bg_mutex);
        ++s_bg_running;
    }
    try {
        std::thread([body = std::move(body)] {
            body();
            std::lock_guard lock(s_bg_mutex);
            --s_bg_running;
            s_bg_cv.notify_all();
        }).detach();
        return true;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(s_bg_mutex);
            --s_bg_running;
        }
        log::warn(kLog, "decisions: {} skipped: could not start a thread ({})", what, e.what());
        return false;
    }
}

void refresh_brief() {
    if (auto f = services().refresh_brief) f();
}

}  // namespace detail_internal

using namespace detail_internal;

void set_services(Services s) { s_services.set(std::move(s)); }

nlohmann::json Decision::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["at_ms"] = at_ms;
    j["choices"] = kind == "yes_no" ? nlohmann::json::array({"Approve", "Deny"}) : nlohmann::json::array();
    j["hint"] = hint;
    j["id"] = id;
    j["kind"] = kind;
    j["name"] = name;
    j["project"] = project;
    j["question"] = question;
    j["reason"] = reason;
    j["session_id"] = session_id ? nlohmann::json(*session_id) : nlohmann::json();
    return j;
}

nlohmann::json Closed::to_json() const {
    return nlohmann::json{{"answer", answer ? nlohmann::json(*answer) : nlohmann::json()}, {"by", by}, {"id", id}};
}

int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

bool is_mac_ask(std::string_view id) { return id.size() >= 8 && id.starts_with("mac-ask-"); }

std::string kind_of(std::string_view question, std::string_view hint) {
    if (!uc::trim(hint).empty()) return "open";
    const std::string q = lower(uc::trim(question));
    static constexpr std::string_view kPrefixes[] = {
        "can ",  "could ",  "may ",   "should ", "shall ",    "will ",  "would ",   "do ",       "does ",
        "did ",  "is ",     "are ",   "am ",     "was ",      "were ",  "have ",    "has ",      "ok ",
        "ok,",   "okay ",   "okay,",  "approve ", "proceed",  "go ahead", "is it ok", "is it okay"};
    if (q.empty() || q.back() != '?') return "open";
    if (q.find(" or ") != std::string::npos || q.find('\n') != std::string::npos) return "open";
    for (auto p : kPrefixes)
        if (q.starts_with(p)) return "yes_no";
    return "open";
}

void open_decision(const Decision& d) {
    auto& b = book();
    {
        std::lock_guard lock(b.mutex);
        std::erase_if(b.open, [&](const Decision& o) { return o.id == d.id; });
        std::erase_if(b.history, [&](const Closed& c) { return c.id == d.id; });
        b.open.push_back(d);
        // A question opened again keeps its token: the phone may answer from the first alert.
        if (!b.tokens.contains(d.id)) b.tokens[d.id] = new_token();
    }
    receipts::sent("decision:" + d.id, d.session_id, d.name, d.question);
    world::emit("decision", nlohmann::json{{"decision", d.to_json()}});
    refresh_brief();
}

// A Mac ask that stays on the Mac: stored without receipt, event, brief or push.
void store_quietly(const Decision& d) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    std::erase_if(b.open, [&](const Decision& o) { return o.id == d.id; });
    std::erase_if(b.history, [&](const Closed& c) { return c.id == d.id; });
    b.open.push_back(d);
    if (!b.tokens.contains(d.id)) b.tokens[d.id] = new_token();
}

void opened(const std::string& id, const std::string& session_name, const std::string& machine,
            const std::string& reason, const std::string& question, const std::string& hint) {
    if (id.empty()) return;
    Decision d;
    d.id = id;
    d.name = session_name;
    if (auto row = session_log::find_session_by_name_and_machine(session_name, machine); row && *row) {
        const auto& r = **row;
        d.session_id = r.id;
        if (r.display_name && !r.display_name->empty()) d.name = *r.display_name;
        if (r.project_name) d.project = *r.project_name;
    }
    d.question = question;
    d.reason = reason;
    d.kind = kind_of(question, hint);
    d.hint = std::string(uc::trim(hint));
    d.at_ms = now_ms();
    open_decision(d);
    push_opened(d);
}

std::optional<Decision> closed(const std::string& id, const std::optional<std::string>& answer, const std::string& by) {
    auto& b = book();
    std::optional<Decision> out;
    {
        std::lock_guard lock(b.mutex);
        auto it = std::find_if(b.open.begin(), b.open.end(), [&](const Decision& d) { return d.id == id; });
        if (it == b.open.end()) return std::nullopt;
        out = std::move(*it);
        b.open.erase(it);
        // The token outlives the question while its record is kept: a late
        // answer from the phone is told who answered, anyone else learns nothing.
        if (b.history.size() >= kHistory) {
            const std::string dropped = b.history.front().id;
            b.history.pop_front();
            if (dropped != id && std::none_of(b.open.begin(), b.open.end(), [&](const Decision& d) { return d.id == dropped; }))
                b.tokens.erase(dropped);
        }
        b.history.push_back(Closed{id, answer, by});
    }
    world::emit("decision_closed", Closed{id, answer, by}.to_json());
    refresh_brief();
    return out;
}

std::optional<Decision> find_open(const std::string& id) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    for (const auto& d : b.open)
        if (d.id == id) return d;
    return std::nullopt;
}

std::optional<Closed> find_closed(const std::string& id) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    for (auto it = b.history.rbegin(); it != b.history.rend(); ++it)
        if (it->id == id) return *it;
    return std::nullopt;
}

std::optional<std::string> answer_token(const std::string& id) {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    if (auto it = b.tokens.find(id); it != b.tokens.end()) return it->second;
    return std::nullopt;
}

std::vector<Decision> open_list() {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    return b.open;
}

std::vector<nlohmann::json> open_decisions() {
    std::vector<nlohmann::json> out;
    for (const auto& d : open_list()) out.push_back(d.to_json());
    return out;
}

std::vector<std::string> close_for_session(int64_t session_id) {
    std::vector<std::string> ids;
    {
        auto& b = book();
        std::lock_guard lock(b.mutex);
        for (const auto& d : b.open)
            if (d.session_id == session_id) ids.push_back(d.id);
    }
    for (const auto& id : ids) (void)closed(id, std::nullopt, "closed");
    return ids;
}

namespace detail {

void reset_for_tests() {
    wait_for_background();
    {
        auto& b = book();
        std::lock_guard lock(b.mutex);
        b.open.clear();
        b.history.clear();
        b.tokens.clear();
    }
    {
        std::lock_guard lock(phone_asks_mutex());
        phone_asks().clear();
    }
    {
        std::lock_guard lock(spoken_asks_mutex());
        spoken_asks().clear();
    }
    s_services.clear();
}

void wait_for_background() {
    std::unique_lock lock(s_bg_mutex);
    s_bg_cv.wait_for(lock, std::chrono::seconds(10), [] { return s_bg_running == 0; });
}

}  // namespace detail

}  // namespace brek::decisions
