#include "thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brek::thread {
namespace {
thread_local std::optional<std::string> t_name;
}

void set_current_name(const std::string& name) {
    t_name = name;
    const std::string kernel_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

std::optional<std::string> current_name() { return t_name; }

void enter_background_band() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // On Linux both calls act on one thread when given its id. Failing to
    // lower ourselves only costs responsiveness, so it is not reported.
    (void)::setpriority(PRIO_PROCESS, tid, 10);
    constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), kClassIdle << kClassShift);
}

std::string current_name_debug() { return t_name ? "Some(\"" + *t_name + "\")" : std::string("None"); }

Result<std::thread> spawn(const std::string& name, std::function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)] {
            set_current_name(name);
            body();
        });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

Result<void> spawn_detached(const std::string& name, std::function<void()> body) {
    auto t = BREK_TRY(spawn(name, std::move(body)));
    t.detach();
    return {};
}

void DetachedWork::start(std::function<void()> body) {
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    try {
        std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard lock(m_mutex);
            if (--m_running == 0) m_idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void DetachedWork::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0; });
}

}  // namespace brek::thread
