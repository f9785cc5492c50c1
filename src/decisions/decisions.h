#pragma once
// Decisions: questions put to the user that somebody waits on. An agent stopped
// at the human gate opens one under the gate's prompt id; the application's
// consent ask for an agent's Mac action opens a "Mac ask". The book keeps the
// open ones and a short history of closed ones, in memory only: a restart
// forgets them (the gate's own rows are closed as stale at the next start).
// Answers come from the user's channels alone: the app, the paired phone's hub
// connection, the phone's HTTP answer carrying the decision's token, and the
// voice recogniser.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::decisions {

struct Decision {
    std::string id;
    std::optional<int64_t> session_id;
    std::string name;
    std::string project;
    std::string question;
    std::string reason;
    std::string kind;  // "yes_no" or "open"
    int64_t at_ms = 0;
    std::string hint;

    nlohmann::json to_json() const;
    bool operator==(const Decision&) const = default;
};

struct Closed {
    std::string id;
    std::optional<std::string> answer;
    std::string by;

    nlohmann::json to_json() const;
    bool operator==(const Closed&) const = default;
};

// ---- Services of modules above this one, as a slot the core's start fills.
struct Services {
    // Delivers the answer line to the asking session as a message from "phone";
    // the hub's error text when it could not.
    std::function<std::optional<std::string>(std::optional<int64_t> session_id, const std::string& target,
                                              const std::string& text)>
        deliver_answer;
    // Asks the keeper of the core brief for a fresh brief soon.
    std::function<void()> refresh_brief;
    // This computer's name on the private network (default: the network daemon's status, Self.DNSName).
    std::function<std::optional<std::string>()> tailnet_dns_name;
    // This computer's own name as the hub knows it.
    std::function<std::optional<std::string>()> hub_own_name;
};
void set_services(Services services);

// ---- The book
int64_t now_ms();
bool is_mac_ask(std::string_view id);
std::string kind_of(std::string_view question, std::string_view hint);

void opened(const std::string& id, const std::string& session_name, const std::string& machine,
            const std::string& reason, const std::string& question, const std::string& hint);
void open_decision(const Decision& decision);
std::optional<Decision> closed(const std::string& id, const std::optional<std::string>& answer, const std::string& by);
std::optional<Decision> find_open(const std::string& id);
std::optional<Closed> find_closed(const std::string& id);
std::vector<Decision> open_list();
std::vector<nlohmann::json> open_decisions();
// Closes the open questions of a removed session ("closed", no answer); gives their ids.
std::vector<std::string> session_removed(int64_t session_id);

// The answer token of a decision, open or still in the history: only the
// phone's push and the app hold it.
std::optional<std::string> answer_token(const std::string& id);

// ---- Answers
struct Outcome {
    struct Taken {
        Closed record;
    };
    struct AlreadyClosed {
        Closed record;
    };
    struct Refused {
        std::string message;
    };
    std::variant<Taken, AlreadyClosed, Refused> value;
};

// Who answers. An agent session is never one of the user's channels; it is
// refused outright, and above all when it is the session that asked.
struct Answerer {
    enum class Kind { User, Session };
    Kind kind = Kind::User;
    std::optional<int64_t> session_id;
    static Answerer user() { return {}; }
    static Answerer session(int64_t id) { return Answerer{Kind::Session, id}; }
};

Outcome answer_with(const std::string& id, const std::string& answer, Answerer who = Answerer::user());

// Questions a module of the core asks for itself (a scheduled task's script
// waiting for consent): ids beginning with `prefix` resume no human gate; once
// the user's answer closes one, `handler` gets the question and the answer, on
// the answering thread. A later call for the same prefix replaces the handler.
using AnswerHandler = std::function<void(const Decision& decision, const std::string& answer)>;
void set_answer_handler(std::string prefix, AnswerHandler handler);
inline Outcome answer(const std::string& id, const std::string& answer) { return answer_with(id, answer); }

// /decision_answer: {id, answer, token}; (status, reply). A caller proven to
// be an agent session passes its id.
std::pair<uint16_t, nlohmann::json> http_answer(const nlohmann::json& body,
                                                std::optional<int64_t> caller_session = std::nullopt);

std::string pane_line(std::string_view question, std::string_view answer);
void resume_from_phone(std::optional<int64_t> session_id, const std::string& name, const std::string& message);

enum class Spoken { Yes, No, None };
Spoken spoken_answer(std::string_view line);
std::optional<std::pair<std::string, std::string>> spoken_line(std::string_view line);

// ---- Phone alerts
using Tokens = std::vector<std::pair<std::string, std::string>>;
std::vector<nlohmann::json> alert_requests(const Decision& d, const std::string& hub, const Tokens& tokens,
                                           int64_t now_s, const std::string& answer_token = {});
std::vector<nlohmann::json> not_sent_requests(const Decision& d, const Tokens& tokens, int64_t now_s);
void push_opened(const Decision& d);
void push_not_sent(const Decision& d);
std::string hub_name();

// ---- Mac asks
std::pair<bool, bool> ask_route(std::string_view presence, bool phone_voice);
std::pair<bool, bool> reroute(bool on_phone, bool spoken_already, std::string_view presence, bool phone_voice);
void open_mac_ask(const std::string& id, const std::string& title, const std::string& question, bool to_phone,
                  bool spoken);
std::optional<Closed> mac_ask_state(const std::string& id);
std::pair<bool, bool> reroute_mac_ask(const std::string& id, std::string_view presence, bool phone_voice);
void close_mac_ask(const std::string& id, const std::optional<std::string>& answer, const std::string& by);
void mark_phone(const std::string& id);
bool went_to_phone(const std::string& id);

namespace detail {
// Tests: empties the book, the ask lists and the services.
void reset_for_tests();
// Tests: waits until the push and delivery threads started so far have ended.
void wait_for_background();
}  // namespace detail

}  // namespace brek::decisions
