#pragma once
// "brek@<fleet name>": the Brek (top-level Manager agent) of a computer of the
// fleet, or the Brek that manages a machine without one. Parsing, the route
// to the Brek that answers, the note that says who answered, and the choice of
// the session that holds a project's Manager seat.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brek::brek_address {

// The fleet name of a Brek address, lower-cased.
std::optional<std::string> parse(std::string_view text);

struct Here {};
struct HereFor {
    std::string machine;
};
struct Peer {
    std::string machine;
};
struct ViaHub {
    std::string hub;
    std::string machine;
};
struct BrekRoute {
    std::variant<Here, HereFor, Peer, ViaHub> to;
    // "<machine> has no Brek of its own; answered by ..." for the routes through another Brek.
    std::optional<std::string> note() const;
};

// Which Brek answers `target`: the fleet is asked whether it is a peer that runs Brek.
Result<BrekRoute> route(std::string_view target, std::string_view self_name, const std::vector<std::string>& managed,
                        std::string_view managing);

struct Seat {
    std::string role;
    std::string status;
    int64_t id = 0;
    double created_at = 0;
    bool scheduled = false;
};
// The session holding the Manager seat among `seats`, leaving out `excluded` (0: none).
std::optional<int64_t> current_seat(const std::vector<Seat>& seats, int64_t excluded);

}  // namespace brek::brek_address
