#include "log.h"

#include "fd.h"
#include "paths.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brek::log {
namespace {

// Long-lived threads log until the process ends, so the logger's state is
// never destroyed: exit must not free it under a thread that still writes.
struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::optional<std::string> dir;  // log_dir(), found on first use
    std::mutex observer_mutex;
    Observer observer;
};

State& state() {
    static State* s = new State();
    return *s;
}
// A plain function pointer: nothing to destroy at exit.
std::atomic<Sink> s_sink{nullptr};

Level threshold() {
    static const Level level = [] {
        const char* env = std::getenv("BREK_LOG");
        std::string_view v = env ? env : "";
        if (v == "trace") return Level::Trace;
        if (v == "debug") return Level::Debug;
        if (v == "warn") return Level::Warn;
        if (v == "error") return Level::Error;
        return Level::Info;
    }();
    return level;
}

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::string file_name_for(std::string_view target) {
    std::string name;
    for (char c : target) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        name.push_back(plain ? c : '_');
    }
    if (name.empty()) name = "default";
    return name + ".log";
}

// The log folder; the caller holds State::mutex.
const std::string& dir_locked(State& s) {
    if (!s.dir) {
        s.dir = []() -> std::string {
            auto runtime = paths::runtime_dir();
            if (!runtime) return {};
            auto logs = *runtime / "logs";
            if (!paths::ensure_private_dir(logs)) return {};
            return logs.string();
        }();
    }
    return *s.dir;
}

// Looks up or opens the logger of one target; null when its file cannot be opened.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A cleaner of the temporary folder may remove the log folder under a
    // running program: lines would go on into unlinked files. Start afresh
    // in a folder made anew instead (a stat per line written is cheap; lines
    // below the threshold never get here).
    if (s.dir && !s.dir->empty() && ::access(s.dir->c_str(), F_OK) != 0 && errno == ENOENT) {
        s.loggers.clear();
        s.dir.reset();
    }
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    std::shared_ptr<spdlog::logger> logger;
    const std::string dir = dir_locked(s);
    if (!dir.empty()) {
        const std::string path = dir + "/" + file_name_for(target);
        // Create the file 0600 ourselves; the sink then appends to it.
        if (const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)); fd.open()) {
            ::fchmod(fd.get(), 0600);
            try {
                // The sink opens the file again with fopen, which leaves the
                // descriptor inheritable: every child (tmux, agents, the
                // daemon's helpers) would hold the log open.
                spdlog::file_event_handlers handlers;
                handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
                    ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
                };
                auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, handlers);
                logger = std::make_shared<spdlog::logger>(std::string(target), std::move(sink));
                logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] %l %n: %v");
                logger->set_level(spdlog::level::trace);
                logger->flush_on(spdlog::level::trace);
            } catch (const std::exception&) {
                logger.reset();
            }
        }
    }
    s.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
    }
    return "info";
}

void write(Level level, std::string_view target, std::string_view message) {
    {
        Observer observer;
        {
            std::lock_guard lock(state().observer_mutex);
            observer = state().observer;
        }
        if (observer) observer(level, target, message);
    }
    if (Sink sink = s_sink.load(std::memory_order_acquire)) sink(level, target, message);
    if (level < threshold()) return;
    if (auto logger = logger_for(target)) {
        try {
            logger->log(to_spd(level), "{}", message);
        } catch (const std::exception&) {
        }
    }
}

void set_observer(Observer observer) {
    std::lock_guard lock(state().observer_mutex);
    state().observer = std::move(observer);
}

bool install_sink(Sink sink) {
    Sink expected = nullptr;
    return s_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

std::string log_dir() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return dir_locked(s);
}

void detail::reset_for_tests() {
    decltype(State::loggers) closing;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        closing.swap(s.loggers);
        s.dir.reset();
    }
    set_observer({});
}

}  // namespace brek::log
