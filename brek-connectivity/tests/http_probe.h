#pragma once
// A raw HTTP/1.1 caller for tests of the loopback servers: sends exactly the
// bytes given (so malformed requests can be sent as they are), then reads the
// answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brek::testing {

struct HttpAnswer {
    int status = 0;       // 0: no answer (closed or cut without a status line)
    std::string head;     // status line and headers
    std::string body;
};

inline int http_connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void http_send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

inline HttpAnswer http_read_answer(int fd) {
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    HttpAnswer a;
    const auto end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    a.status = std::stoi(all.substr(9, 3));
    a.head = all.substr(0, end);
    a.body = all.substr(end + 4);
    return a;
}

inline HttpAnswer http_raw(uint16_t port, std::string_view bytes) {
    const int fd = http_connect(port);
    if (fd < 0) return {};
    http_send_all(fd, bytes);
    return http_read_answer(fd);
}

inline std::string http_post_text(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

inline HttpAnswer http_post(uint16_t port, std::string_view target, std::string_view body,
                            std::string_view extra_headers = "") {
    return http_raw(port, http_post_text(target, body, extra_headers));
}

}  // namespace brek::testing
