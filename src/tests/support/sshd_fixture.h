#pragma once
// A real OpenSSH server on a loopback port for tests: generated host key, one
// authorized client key, everything in a temporary folder, stopped by its pid.
// Logins land in `home` with TMUX_TMPDIR set, so a remote command on "another
// machine" is this computer under the test's own private folders.

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace brek::test {

class SshdFixture {
public:
    // Starts sshd serving logins whose HOME is `home`; `extra_env` adds "KEY=value" words to SetEnv.
    // Returns nothing (with `why`) when sshd cannot start at all.
    static std::optional<SshdFixture> start(const std::filesystem::path& dir, const std::filesystem::path& home,
                                            const std::vector<std::string>& extra_env, std::string& why) {
        namespace fs = std::filesystem;
        if (!fs::exists("/usr/sbin/sshd")) {
            why = "sshd is not installed";
            return std::nullopt;
        }
        fs::create_directories(dir);
        fs::create_directories("/run/sshd");
        SshdFixture f;
        f.m_dir = dir;
        const auto key = dir / "host_ed25519";
        const auto client = dir / "id_ed25519";
        if (!sh("ssh-keygen -q -t ed25519 -N '' -f '" + key.string() + "' && ssh-keygen -q -t ed25519 -N '' -f '" +
                client.string() + "'")) {
            why = "ssh-keygen failed";
            return std::nullopt;
        }
        fs::copy_file(client.string() + ".pub", dir / "authorized_keys", fs::copy_options::overwrite_existing);
        f.identity = client.string();
        f.host_key_pub = slurp(key.string() + ".pub");
        for (int attempt = 0; attempt < 5 && f.m_pid <= 0; ++attempt) {
            f.port = free_port();
            std::ofstream cfg(dir / "sshd_config");
            cfg << "Port " << f.port << "\nListenAddress 127.0.0.1\nListenAddress 127.0.0.2\n"
                << "HostKey " << key.string() << "\nPidFile " << (dir / "sshd.pid").string() << "\n"
                << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                << "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nPrintMotd no\nLogLevel ERROR\n"
                << "MaxStartups 100:30:200\nMaxSessions 100\nSubsystem sftp /usr/lib/openssh/sftp-server\n"
                << "SetEnv HOME=" << home.string();
            for (const auto& e : extra_env) cfg << " " << e;
            cfg << "\n";
            cfg.close();
            const std::string cfg_path = (dir / "sshd_config").string();
            const std::string log_path = (dir / "sshd.log").string();
            std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", cfg_path, "-E", log_path};
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            pid_t pid = -1;
            if (posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) continue;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool up = false;
            while (std::chrono::steady_clock::now() < until) {
                int st = 0;
                if (::waitpid(pid, &st, WNOHANG) == pid) break;  // died (port taken?)
                if (connects(f.port)) {
                    up = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (up) {
                f.m_pid = pid;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                why = "sshd did not start: " + slurp(log_path);
            }
        }
        if (f.m_pid <= 0) return std::nullopt;
        return f;
    }

    SshdFixture(SshdFixture&& o) noexcept { *this = std::move(o); }
    SshdFixture& operator=(SshdFixture&& o) noexcept {
        m_dir = o.m_dir;
        m_pid = std::exchange(o.m_pid, -1);
        port = o.port;
        identity = o.identity;
        host_key_pub = o.host_key_pub;
        return *this;
    }
    ~SshdFixture() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // known_hosts lines pinning this server's key for the given addresses.
    std::string known_hosts_lines(const std::vector<std::string>& addresses) const {
        std::string key = host_key_pub;
        // "ssh-ed25519 AAAA... comment" -> drop the comment
        std::istringstream in(key);
        std::string type, blob;
        in >> type >> blob;
        std::string out;
        for (const auto& a : addresses) out += "[" + a + "]:" + std::to_string(port) + " " + type + " " + blob + "\n";
        return out;
    }

    uint16_t port = 0;
    std::string identity;
    std::string host_key_pub;

private:
    SshdFixture() = default;

    static bool sh(const std::string& script) { return std::system(script.c_str()) == 0; }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
    static bool connects(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

}  // namespace brek::test
