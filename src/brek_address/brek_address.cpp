#include "brek_address/brek_address.h"

#include "base/text.h"
#include "fleet_link/fleet_link.h"
#include "hub_relay/hub_relay.h"
#include "session_tools/machines.h"
#include "session_tools/messaging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brek::brek_address {

namespace {

std::string folded(std::string_view s) { return text::ascii_lower(text::trim_unicode(s)); }

}  // namespace

std::optional<std::string> parse(std::string_view input) { return session_tools::parse_brek_address(input); }

Result<BrekRoute> route(std::string_view target, std::string_view self_name, const std::vector<std::string>& managed,
                        std::string_view managing) {
    const std::string t = folded(target);
    const std::string s = folded(self_name);
    if (t == s || t == "host" || t == "local") return BrekRoute{Here{}};
    if (fleet_link::is_peer(t) && hub_relay::peer_runs_brek(t)) return BrekRoute{Peer{t}};
    if (std::find(managed.begin(), managed.end(), t) != managed.end()) {
        const std::string m = folded(managing);
        if (m == s || m == "local") return BrekRoute{HereFor{t}};
        if (!m.empty()) return BrekRoute{ViaHub{m, t}};
    }
    return fail(fmt::format(
        "no Brek answers for {}: it is not a fleet machine that runs Brek, and no Brek manages it. Fleet names: "
        "rest_agents status lists each machine and its home",
        t));
}

std::optional<std::string> BrekRoute::note() const {
    if (const auto* r = std::get_if<HereFor>(&to))
        return fmt::format("{} has no Brek of its own; answered by this Mac's Brek", session_tools::fleet_label(r->machine));
    if (const auto* r = std::get_if<ViaHub>(&to))
        return fmt::format("{} has no Brek of its own; answered by the {}'s Brek", session_tools::fleet_label(r->machine),
                           session_tools::fleet_label(r->hub));
    return std::nullopt;
}

std::optional<int64_t> current_seat(const std::vector<Seat>& seats, int64_t excluded) {
    const Seat* best = nullptr;
    for (const auto& seat : seats) {
        if (seat.id == excluded || seat.status == "closed" || seat.scheduled) continue;
        if (seat.role != "pm" && seat.role != "manager") continue;
        if (!best) {
            best = &seat;
            continue;
        }
        const bool comparable = !std::isnan(seat.created_at) && !std::isnan(best->created_at);
        if (comparable && seat.created_at != best->created_at) {
            if (seat.created_at > best->created_at) best = &seat;
        } else if (seat.id >= best->id) {
            best = &seat;
        }
    }
    if (!best) return std::nullopt;
    return best->id;
}

}  // namespace brek::brek_address
