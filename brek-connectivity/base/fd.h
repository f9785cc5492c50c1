#pragma once
// One owner for a file descriptor: closes it when it goes, moves but never copies.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace brek {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

namespace fd_detail {
template <typename Put>
bool put_all(std::string_view bytes, Put put) {
    while (!bytes.empty()) {
        const ssize_t n = put(bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace fd_detail

// Writes every byte, retrying after a signal; false (errno set) on the first failure.
inline bool write_all(int fd, std::string_view bytes) {
    return fd_detail::put_all(bytes, [fd](std::string_view b) { return ::write(fd, b.data(), b.size()); });
}

// As write_all for a socket, without the SIGPIPE a closed peer would raise.
inline bool send_all(int fd, std::string_view bytes) {
    return fd_detail::put_all(bytes, [fd](std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); });
}

// Connects a non-blocking socket, waiting at most `timeout_ms` for the handshake;
// false with errno set (ETIMEDOUT when the time ran out).
bool connect_within(int fd, const sockaddr* address, socklen_t length, int timeout_ms);

}  // namespace brek
