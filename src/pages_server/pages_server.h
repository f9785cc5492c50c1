#pragma once
// Whether, where and for whom the pages server runs: only while switched on,
// only on this machine's private-network (Tailscale) IPv4 address, port 8490,
// and only for the owner's own devices there. Publishes the base URL that
// page links are built from.

#include "pages_core/http.h"
#include "peer_auth/peer_auth.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pages_server {

inline constexpr uint16_t kPort = 8490;

// The published base URL behind its lock.
struct Served {
    std::mutex mutex;
    std::optional<std::string> url;
};
Served& served();
// A copy of the base URL; empty while not serving.
std::optional<std::string> url();

std::string url_for(std::string_view dns_name, const peer_auth::SocketAddress& address);
std::vector<std::string> host_names(std::string_view dns_name, const peer_auth::IpAddress& ip);

enum class Peer { authorised, local, refused };
Peer who(const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local);

// What the control loop stands on; tests swap the private network, the
// listener and the pace.
struct Services {
    std::function<bool()> enabled;                              // default: pages_core::enabled
    std::function<std::optional<nlohmann::json>()> status;      // default: the Tailscale daemon's status
    std::function<int(const peer_auth::SocketAddress&)> listen;  // a listening socket, or -1 (errno set)
    std::function<bool(const peer_auth::SocketAddress&, const peer_auth::SocketAddress&)> who;  // default: authorised only
    pages_core::Context pages;                                   // get, all, set_tags (default: the pages store)
    std::chrono::milliseconds pause{10000};
    std::chrono::milliseconds switch_refresh{10000};
};
Services default_services();

// One pass of the control: waits for the switch and the network, serves until
// switched off, clears the URL. `start` runs it forever on "pages-server".
void control_pass(const Services& services);
void start();

// A listening TCP socket bound to exactly that address.
int listen_on(const peer_auth::SocketAddress& address);

}  // namespace brek::pages_server
