#pragma once
// An Xvfb of a test's own on a free display (it picks one and says which
// through -displayfd), stopped when the object goes. Starting forks and execs
// at once, so it is safe in a process that already runs threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace brek::testing {

class Xvfb {
public:
    Xvfb() = default;
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() { stop(); }

    // The display name (":N"), or empty when Xvfb could not start.
    const std::string& start(const char* screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) return m_display;
        m_pid = ::fork();
        if (m_pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return m_display;
        }
        if (m_pid == 0) {
            // It goes with its test program, even one that crashed, and never
            // holds the test runner's output open after it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 2) ::close(null);
            }
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
        return m_display;
    }

    // Xvfb can miss a SIGTERM that lands just before it goes back to waiting
    // for clients, and then sleeps out its ten-minute wait: ask again each
    // second, and end it after three tries.
    void stop() {
        if (m_pid <= 0) return;
        for (int attempt = 0; attempt < 4; ++attempt) {
            ::kill(m_pid, attempt < 3 ? SIGTERM : SIGKILL);
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                    m_pid = -1;
                    return;
                }
                ::usleep(10000);
            }
        }
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace brek::testing
