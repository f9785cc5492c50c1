#pragma once
// A private sshd for tests: its own host key, authorized key, config and pid
// file in a temporary folder, listening on a free loopback port, stopped by its
// PID. Reusable by every test that needs a real SSH server.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <vector>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brek::testing {

inline std::string read_text_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program to completion without a shell; returns its exit code (-1 on failure to start).
inline int run_quiet(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh ed25519 key pair at `path` (private) and `path`.pub.
inline bool make_key(const std::filesystem::path& path) {
    return run_quiet({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path.string()}) == 0;
}

inline uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

inline bool port_accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class SshdFixture {
public:
    // Starts sshd with its files under `dir` (created). The client key is
    // shared when `client_key` names an existing key, else made in `dir`.
    // `extra_config` lines are appended to sshd_config (for example a SetEnv
    // that gives sessions a private HOME).
    static std::optional<SshdFixture> start(const std::filesystem::path& dir,
                                            std::optional<std::filesystem::path> client_key = std::nullopt,
                                            const std::string& extra_config = "") {
        namespace fs = std::filesystem;
        if (!fs::exists("/usr/sbin/sshd")) return std::nullopt;
        fs::create_directories(dir);
        ::mkdir("/run/sshd", 0755);
        SshdFixture f;
        f.m_dir = dir;
        f.m_host_key = dir / "host_key";
        if (!make_key(f.m_host_key)) return std::nullopt;
        if (client_key) {
            f.m_client_key = *client_key;
        } else {
            f.m_client_key = dir / "client_key";
            if (!make_key(f.m_client_key)) return std::nullopt;
        }
        {
            std::ofstream(dir / "authorized_keys") << read_text_file(f.m_client_key.string() + ".pub");
        }
        const passwd* pw = ::getpwuid(::geteuid());
        if (!pw) return std::nullopt;
        f.m_user = pw->pw_name;
        for (int attempt = 0; attempt < 5; ++attempt) {
            f.m_port = free_loopback_port();
            std::ofstream(dir / "sshd_config") << "Port " << f.m_port << "\n"
                                               << "ListenAddress 127.0.0.1\n"
                                               << "HostKey " << f.m_host_key.string() << "\n"
                                               << "PidFile " << (dir / "sshd.pid").string() << "\n"
                                               << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                               << "UsePAM no\nStrictModes no\nPermitRootLogin yes\n"
                                               << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                               << "PubkeyAuthentication yes\nMaxSessions 64\nMaxStartups 64\n"
                                               << "LogLevel ERROR\n"
                                               << "Subsystem sftp /usr/lib/openssh/sftp-server\n"
                                               << extra_config;
            std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string(), "-E",
                                          (dir / "sshd.log").string()};
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
            f.m_pid = pid;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    f.m_pid = -1;
                    break;
                }
                if (port_accepts(f.m_port)) return f;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            f.stop();
        }
        return std::nullopt;
    }

    SshdFixture() = default;
    SshdFixture(SshdFixture&& o) noexcept { *this = std::move(o); }
    SshdFixture& operator=(SshdFixture&& o) noexcept {
        std::swap(m_pid, o.m_pid);
        m_dir = o.m_dir;
        m_host_key = o.m_host_key;
        m_client_key = o.m_client_key;
        m_user = o.m_user;
        m_port = o.m_port;
        return *this;
    }
    ~SshdFixture() { stop(); }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
    }

    uint16_t port() const { return m_port; }
    const std::string& user() const { return m_user; }
    const std::filesystem::path& client_key() const { return m_client_key; }
    // The host's public key line: "ssh-ed25519 AAAA... comment".
    std::string host_public_key() const {
        auto text = read_text_file(m_host_key.string() + ".pub");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_dir, m_host_key, m_client_key;
    std::string m_user;
    uint16_t m_port = 0;
};

// A unique private temporary folder, removed at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string templ = "/tmp/brekt-XXXXXX";
        char* made = ::mkdtemp(templ.data());
        m_path = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace brek::testing
