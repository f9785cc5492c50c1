// Mac asks: the application's consent asks for an agent's Mac action, routed
// to the Mac, the phone or voice by where the user is, re-routed while they
// wait, closed by the Mac side (a "Not sent" notice when one that went to the
// phone ran out of time).

#include "decisions/decisions.h"
#include "decisions/internal.h"

#include <algorithm>

namespace brek::decisions {

using namespace detail_internal;

std::pair<bool, bool> ask_route(std::string_view presence, bool phone_voice) {
    return {phone_voice || presence != "active", phone_voice};
}

std::pair<bool, bool> reroute(bool on_phone, bool spoken_already, std::string_view presence, bool phone_voice) {
    return {ask_route(presence, phone_voice).first && !on_phone, phone_voice && !spoken_already};
}

void mark_phone(const std::string& id) {
    std::lock_guard lock(phone_asks_mutex());
    auto& asks = phone_asks();
    std::erase(asks, id);
    asks.push_back(id);
    if (asks.size() > 200) asks.erase(asks.begin(), asks.begin() + static_cast<long>(asks.size() - 200));
}

bool went_to_phone(const std::string& id) {
    std::lock_guard lock(phone_asks_mutex());
    const auto& asks = phone_asks();
    return std::find(asks.begin(), asks.end(), id) != asks.end();
}

void open_mac_ask(const std::string& id, const std::string& title, const std::string& question, bool to_phone,
                  bool spoken) {
    if (!is_mac_ask(id)) return;
    if (spoken) {
        std::lock_guard lock(spoken_asks_mutex());
        std::erase(spoken_asks(), id);
        spoken_asks().push_back(id);
    }
    Decision d;
    d.id = id;
    d.name = title;
    d.question = question;
    d.kind = "yes_no";
    d.at_ms = now_ms();
    if (to_phone) {
        mark_phone(id);
        open_decision(d);
        push_opened(d);
    } else {
        store_quietly(d);
    }
}

std::optional<Closed> mac_ask_state(const std::string& id) {
    if (find_open(id)) return std::nullopt;
    if (auto c = find_closed(id)) return c;
    return Closed{id, std::nullopt, "closed"};
}

std::pair<bool, bool> reroute_mac_ask(const std::string& id, std::string_view presence, bool phone_voice) {
    auto d = find_open(id);
    if (!d || !is_mac_ask(id)) return {false, false};
    bool spoken_already = false;
    {
        std::lock_guard lock(spoken_asks_mutex());
        const auto& asks = spoken_asks();
        spoken_already = std::find(asks.begin(), asks.end(), id) != asks.end();
    }
    const auto [to_phone, spoken] = reroute(went_to_phone(id), spoken_already, presence, phone_voice);
    if (spoken) {
        std::lock_guard lock(spoken_asks_mutex());
        spoken_asks().push_back(id);
    }
    if (to_phone) {
        mark_phone(id);
        open_decision(*d);
        push_opened(*d);
    }
    return {to_phone, spoken};
}

void close_mac_ask(const std::string& id, const std::optional<std::string>& answer, const std::string& by) {
    {
        std::lock_guard lock(spoken_asks_mutex());
        std::erase(spoken_asks(), id);
    }
    auto d = closed(id, answer, by);
    if (!d) return;
    if (by == "timeout" && went_to_phone(id)) push_not_sent(*d);
}

}  // namespace brek::decisions
