#pragma once
// Other processes for tests that race or kill: the test binary starts itself
// again as a worker. A fresh process, not a fork, so no SQLite connection (or
// lock held by another thread) is carried across into the child.
//
// The worker side is a static hook in the test file that runs before main:
//   const bool s_worker = brek::test::run_worker_if("claim", [] { ...; return 0; });

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace brek::test {

inline constexpr const char* kWorkerVariable = "BREK_TEST_WORKER";

// In a worker started for `role`, runs `body` and ends the process with its code.
inline bool run_worker_if(const char* role, const std::function<int()>& body) {
    const char* asked = std::getenv(kWorkerVariable);
    if (!asked || std::string(asked) != role) return false;
    std::_Exit(body());
}

// Starts this binary as a worker for `role`, with the test's environment plus
// `env` ("NAME=value"); gives its pid, or -1.
inline pid_t spawn_worker(const std::string& role, const std::vector<std::string>& env = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back(std::string(kWorkerVariable) + "=" + role);
    for (const auto& e : env) vars.push_back(e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=-*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

}  // namespace brek::test
