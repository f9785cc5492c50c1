// Answering decisions: approve or deny from the user's channels, one answer
// at a time; the agent's gate is resumed and the agent is told from "phone".

#include "decisions/decisions.h"
#include "decisions/internal.h"

#include "base/json.h"
#include "base/log.h"
#include "gate_outbox/gate_outbox.h"
#include "session_log/records.h"
#include "session_target/unicode.h"

#include <algorithm>
#include <mutex>

namespace brek::decisions {
namespace {

using namespace detail_internal;
namespace uc = session_target::unicode;

std::mutex s_answering;

std::mutex s_handlers_mutex;
std::vector<std::pair<std::string, AnswerHandler>> s_handlers;

AnswerHandler handler_for(std::string_view id) {
    std::lock_guard lock(s_handlers_mutex);
    for (const auto& [prefix, handler] : s_handlers)
        if (id.starts_with(prefix)) return handler;
    return {};
}

Closed closed_or_placeholder(const std::string& id) {
    if (auto c = find_closed(id)) return *c;
    return Closed{id, std::nullopt, "closed"};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::vector<std::string> spoken_words(std::string_view line) {
    std::string cleaned;
    for (size_t i = 0; i < line.size();) {
        size_t len = 1;
        char32_t c = uc::lower(uc::decode(line, i, len));
        i += len;
        if (c == U'\'' || c == U'\u2019') continue;
        if (!uc::is_alnum(c) && !uc::is_space(c)) c = U' ';
        uc::append(cleaned, c);
    }
    std::vector<std::string> words;
    std::string cur;
    for (size_t i = 0; i < cleaned.size();) {
        size_t len = 1;
        const char32_t c = uc::decode(cleaned, i, len);
        if (uc::is_space(c)) {
            if (!cur.empty()) words.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(cleaned.substr(i, len));
        }
        i += len;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    std::erase_if(words, [](const std::string& w) { return w == "ok" || w == "okay" || w == "please" || w == "brek"; });
    return words;
}

}  // namespace

std::string pane_line(std::string_view question, std::string_view answer) {
    return std::string("The user ") + (answer == "approve" ? "approved" : "denied") + ": " +
           std::string(uc::trim(question));
}

Outcome answer_with(const std::string& id, const std::string& answer, Answerer who) {
    if (answer != "approve" && answer != "deny")
        return Outcome{Outcome::Refused{"answer must be approve or deny, not '" + answer + "'"}};
    if (who.kind == Answerer::Kind::Session) {
        // An agent never answers for the user, and the asking one least of all.
        auto d = find_open(id);
        if (d && d->session_id && who.session_id == d->session_id)
            return Outcome{Outcome::Refused{"the asking session cannot answer its own question"}};
        return Outcome{Outcome::Refused{"only the user answers a question: on the phone, at the Mac or by voice"}};
    }
    std::lock_guard answering(s_answering);
    auto d = find_open(id);
    if (!d) return Outcome{Outcome::AlreadyClosed{closed_or_placeholder(id)}};
    if (d->kind != "yes_no") return Outcome{Outcome::Refused{"this question needs a typed answer: answer in chat"}};
    const AnswerHandler own = handler_for(id);
    if (!is_mac_ask(id) && !own) {
        std::optional<std::string> failure;
        auto resumed = gate_outbox::human_gate_resume(id);
        if (!resumed) {
            failure = resumed.error().message;
        } else {
            auto parsed = json::parse(*resumed);
            const nlohmann::json v = parsed ? std::move(*parsed) : nlohmann::json();
            if (v.is_object() && v.contains("error") && v["error"].is_string())
                failure = "gate not resumed: " + v["error"].get<std::string>();
            else if (v.is_object() && v.value("status", nlohmann::json()) == "not_awaiting")
                failure = "gate not resumed: it was already clear";
        }
        if (failure) {
            auto record = find_closed(id);
            if (record && !find_open(id)) return Outcome{Outcome::AlreadyClosed{*record}};
            return Outcome{Outcome::Refused{*failure}};
        }
        if (auto marked = gate_outbox::mark_resumed(id); !marked)
            log::warn(kLog, "decisions: gate inbox mark_resumed failed: {}", marked.error().message);
        const std::string message = pane_line(d->question, answer);
        auto session_id = d->session_id;
        auto target = d->name;
        // The gate is already resumed; an agent that cannot be told would wait
        // on an answer it never gets, so the answer is refused as a whole.
        if (!start_background("answer delivery",
                              [session_id, target, message] { resume_from_phone_now(session_id, target, message); }))
            return Outcome{Outcome::Refused{"the answer was not applied: the agent could not be told"}};
    }
    if (auto asked = closed(id, answer, "phone")) {
        if (own) own(*asked, answer);
        return Outcome{Outcome::Taken{Closed{id, answer, "phone"}}};
    }
    return Outcome{Outcome::AlreadyClosed{closed_or_placeholder(id)}};
}

void set_answer_handler(std::string prefix, AnswerHandler handler) {
    std::lock_guard lock(s_handlers_mutex);
    std::erase_if(s_handlers, [&](const auto& h) { return h.first == prefix; });
    if (handler) s_handlers.emplace_back(std::move(prefix), std::move(handler));
}

void resume_from_phone_now(std::optional<int64_t> session_id, const std::string& name, const std::string& message) {
    std::string target = name;
    if (session_id)
        if (auto row = session_log::load_session(*session_id); row && *row) target = (*row)->tmux_name;
    auto deliver = services().deliver_answer;
    if (!deliver) {
        log::warn(kLog, "decisions: answer delivery failed: no hub to deliver through");
        return;
    }
    if (auto err = deliver(session_id, target, message))
        log::warn(kLog, "decisions: answer delivery failed: {}", *err);
}

void resume_from_phone(std::optional<int64_t> session_id, const std::string& name, const std::string& message) {
    (void)start_background("answer delivery",
                           [session_id, name, message] { resume_from_phone_now(session_id, name, message); });
}

std::pair<uint16_t, nlohmann::json> http_answer(const nlohmann::json& body, std::optional<int64_t> caller_session) {
    std::string id;
    std::optional<std::string> answer;
    if (body.is_object()) {
        if (auto it = body.find("id"); it != body.end() && it->is_string()) id = std::string(uc::trim(it->get<std::string>()));
        if (auto it = body.find("answer"); it != body.end() && it->is_string()) answer = it->get<std::string>();
    }
    if (id.empty() || !answer || (*answer != "approve" && *answer != "deny"))
        return {400, nlohmann::json{{"status", "bad_body"}}};
    if (!find_open(id) && !find_closed(id)) return {404, nlohmann::json{{"status", "unknown"}}};
    // Any local process reaches this route: only the holder of the decision's
    // token (the phone's push, the app) may answer it or learn its answer.
    std::string token;
    if (auto it = body.find("token"); it != body.end() && it->is_string()) token = it->get<std::string>();
    auto expected = answer_token(id);
    if (!expected || !constant_time_equal(token, *expected)) return {403, nlohmann::json{{"status", "forbidden"}}};
    const Outcome outcome =
        answer_with(id, *answer, caller_session ? Answerer::session(*caller_session) : Answerer::user());
    if (auto* t = std::get_if<Outcome::Taken>(&outcome.value)) {
        (void)t;
        return {200, nlohmann::json{{"status", "taken"}}};
    }
    if (auto* c = std::get_if<Outcome::AlreadyClosed>(&outcome.value))
        return {409, nlohmann::json{{"answer", c->record.answer ? nlohmann::json(*c->record.answer) : nlohmann::json()},
                                    {"by", c->record.by},
                                    {"status", "closed"}}};
    const auto& r = std::get<Outcome::Refused>(outcome.value);
    return {409, nlohmann::json{{"message", r.message}, {"status", "open"}}};
}

Spoken spoken_answer(std::string_view line) {
    const auto words = spoken_words(line);
    if (words.empty()) return Spoken::None;
    std::string phrase;
    for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
    static const std::vector<std::string> kNo = {"no",        "deny",      "nope",         "dont",
                                                 "cancel",    "no dont",   "dont send",    "cancel it",
                                                 "no thanks", "dont send it", "do not send it", "no dont send it"};
    if (std::find(kNo.begin(), kNo.end(), phrase) != kNo.end()) return Spoken::No;
    static const std::vector<std::string> kHedge = {"no",   "do",   "not",  "but",  "nah",   "nope",  "dont",
                                                    "stop", "deny", "wait", "hold", "never", "later", "cancel"};
    const bool hedged = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return std::find(kHedge.begin(), kHedge.end(), w) != kHedge.end();
    });
    if (hedged) {
        const bool no = words.front() == "no" || std::any_of(words.begin(), words.end(), [](const std::string& w) {
                            return w == "dont" || w == "cancel";
                        });
        return no ? Spoken::No : Spoken::None;
    }
    static const std::vector<std::string> kYes = {
        "send it",        "yes send",          "yes send it",          "send it now",          "yes go ahead",
        "yes send that",  "yes send it now",   "yes send the mail",    "yes send the email",   "yes you can send it",
        "yes go ahead send it", "go ahead and send it", "yes go ahead and send it"};
    return std::find(kYes.begin(), kYes.end(), phrase) != kYes.end() ? Spoken::Yes : Spoken::None;
}

std::optional<std::pair<std::string, std::string>> spoken_line(std::string_view line) {
    const Spoken s = spoken_answer(line);
    if (s == Spoken::None) return std::nullopt;
    const std::string word = s == Spoken::Yes ? "approve" : "deny";
    std::string id;
    {
        std::lock_guard lock(spoken_asks_mutex());
        auto& asks = spoken_asks();
        std::erase_if(asks, [](const std::string& a) { return !find_open(a); });
        if (asks.empty()) return std::nullopt;
        id = asks.front();
    }
    {
        std::lock_guard lock(spoken_asks_mutex());
        std::erase(spoken_asks(), id);
    }
    if (!closed(id, word, "voice")) return std::nullopt;
    log::info(kLog, "decisions: {} answered by voice: {} (\"{}\")", id, word, std::string(uc::trim(line)));
    return std::make_pair(id, word);
}

}  // namespace brek::decisions
