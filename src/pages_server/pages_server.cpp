#include "pages_server/pages_server.h"

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "pages/pages.h"
#include "tailnet.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace brek::pages_server {
namespace {

constexpr std::string_view kLog = "brek_core::pages_server";

std::string clean_name(std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    return text::ascii_lower(name);
}

void publish(std::optional<std::string> value) {
    std::lock_guard lock(served().mutex);
    served().url = std::move(value);
}

}  // namespace

Served& served() {
    static Served cell;
    return cell;
}

std::optional<std::string> url() {
    std::lock_guard lock(served().mutex);
    return served().url;
}

std::string url_for(std::string_view dns_name, const peer_auth::SocketAddress& address) {
    const std::string name = clean_name(dns_name);
    if (!name.empty()) return "http://" + name + ":" + std::to_string(address.port) + "/";
    return "http://" + address.to_string() + "/";
}

std::vector<std::string> host_names(std::string_view dns_name, const peer_auth::IpAddress& ip) {
    std::vector<std::string> names{ip.to_string()};
    const std::string name = clean_name(dns_name);
    if (!name.empty()) {
        names.push_back(name.substr(0, name.find('.')));
        names.push_back(name);
    }
    return names;
}

Peer who(const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local) {
    const auto answer = peer_auth::authorize(peer, local);
    if (!answer) return Peer::refused;
    return std::holds_alternative<peer_auth::Member>(*answer) ? Peer::authorised : Peer::local;
}

int listen_on(const peer_auth::SocketAddress& address) {
    if (address.ip.v6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(address.port);
    std::memcpy(&a.sin_addr, address.ip.bytes.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

Services default_services() {
    Services s;
    s.enabled = [] { return pages_core::enabled(); };
    s.status = [] { return tailnet::status(); };
    s.listen = listen_on;
    s.who = [](const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local) {
        return pages_server::who(peer, local) == Peer::authorised;
    };
    s.pages.get = [](int64_t id) { return pages::get(id); };
    s.pages.all = [] { return pages::all(); };
    s.pages.set_tags = [](int64_t id, const std::vector<std::string>& tags) { return pages::set_tags(id, tags); };
    return s;
}

void control_pass(const Services& services) {
    const auto pause = [&] { std::this_thread::sleep_for(services.pause); };
    if (!services.enabled()) return pause();

    bool running = false;
    std::vector<std::string> addresses;
    std::string dns_name;
    if (const auto status = services.status()) {
        running = status->value("BackendState", "") == "Running";
        if (const auto self = status->find("Self"); self != status->end() && self->is_object()) {
            if (const auto ips = self->find("TailscaleIPs"); ips != self->end() && ips->is_array())
                for (const auto& ip : *ips)
                    if (ip.is_string()) addresses.push_back(ip.get<std::string>());
            if (const auto dns = self->find("DNSName"); dns != self->end() && dns->is_string()) dns_name = dns->get<std::string>();
        }
    }
    const auto address = pages_core::bind_addr(addresses, kPort);
    if (!running || !address) return pause();

    const int listener = services.listen(*address);
    if (listener < 0) {
        log::warn(kLog, "pages: bind {}: {}", address->to_string(), std::strerror(errno));
        return pause();
    }
    const std::string base = url_for(dns_name, *address);
    log::info(kLog, "pages: serving {} (tailnet address {} only)", base, address->to_string());
    publish(base);

    auto context = std::make_shared<pages_core::Context>(services.pages);
    context->who = services.who;
    context->host_names = host_names(dns_name, address->ip);
    auto state = std::make_shared<pages_core::ServeState>();
    state->enabled = services.enabled;
    state->refresh = services.switch_refresh;
    pages_core::serve(listener, state, context, kPort);

    publish(std::nullopt);
    log::info(kLog, "pages: stopped serving on {} (switched off)", address->to_string());
    pause();
}

void start() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    (void)thread::spawn_detached("pages-server", [] {
        const Services services = default_services();
        for (;;) control_pass(services);
    });
}

}  // namespace brek::pages_server
