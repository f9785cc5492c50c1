#include "language_reminder/scorer.h"

#include "base/env.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brek::language_reminder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brek_core::language_reminder";
constexpr size_t kMaxLine = 1024 * 1024;
constexpr int kMaxLines = 64;
constexpr auto kReadyLimit = std::chrono::seconds(180);
constexpr auto kScoreLimit = std::chrono::seconds(20);
constexpr auto kQuiet = std::chrono::seconds(120);

std::optional<fs::path> home() {
    auto h = env::value("HOME");
    if (!h || h->empty()) return std::nullopt;
    return fs::path(*h);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Variables of our own and anything that looks like a credential stay with us:
// the worker is someone else's program and needs none of them.
bool private_variable(std::string_view name) {
    if (name.starts_with("BREK_")) return true;
    for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "APIKEY", "CREDENTIAL"})
        if (name.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::optional<fs::path> worker_script() {
    if (auto v = env::value("BREK_LANG_WORKER"); v && is_file(*v)) return fs::path(*v);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // The script ships in the install prefix's share folder, beside bin/.
        const fs::path shipped =
            exe.parent_path().parent_path() / "share" / "BrekTerminal" / "scripts" / "brek-readability-worker.py";
        if (is_file(shipped)) return shipped;
    }
    if (auto h = home()) {
        const fs::path mine = *h / ".brek" / "readability" / "brek-readability-worker.py";
        if (is_file(mine)) return mine;
    }
    return std::nullopt;
}

Result<fs::path> worker_interpreter(const ScorerPlaces& places) {
    constexpr std::string_view kNone =
        "no interpreter with torch+transformers (set BREK_LANG_PYTHON or ~/.brek/language_reminder.json)";
    if (places.python) {
        if (is_file(*places.python)) return fs::path(*places.python);
        return fail(std::string(kNone));
    }
    if (auto h = home()) {
        const fs::path venv = *h / ".brek" / "readability" / ".venv" / "bin" / "python";
        if (is_file(venv)) return venv;
    }
    return fail(std::string(kNone));
}

std::optional<fs::path> worker_model(const ScorerPlaces& places) {
    if (places.model) return fs::path(*places.model);
    if (auto h = home()) {
        const fs::path model = *h / ".brek" / "readability" / "model";
        if (is_file(model / "config.json")) return model;
    }
    return std::nullopt;
}

Scorer::~Scorer() {
    if (m_in >= 0) ::close(m_in);
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_reader.joinable()) m_reader.join();
}

void Scorer::read_loop(int fd) {
    std::string pending;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        bool too_long = false;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            if (nl - start >= kMaxLine) {
                too_long = true;
                break;
            }
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(pending, start, nl - start);
            m_cv.notify_all();
            start = nl + 1;
        }
        pending.erase(0, start);
        if (too_long || pending.size() >= kMaxLine) break;  // a line past the limit ends the worker's output
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_cv.notify_all();
}

Result<void> Scorer::write_line(const std::string& line) {
    // A worker that died closes the pipe: the write must fail, not end us with
    // SIGPIPE. The signal is held back for this thread and taken if it came.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const bool ok = write_all(m_in, line);
    const int err = errno;
    if (!ok && err == EPIPE) {
        const timespec zero{0, 0};
        (void)::sigtimedwait(&pipe_only, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!ok) return fail(std::string("write failed: ") + std::strerror(err));
    return {};
}

Result<nlohmann::json> Scorer::read_json(const std::string& member, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto timed_out = [&] {
        return fail("timed out after " + std::to_string(limit.count()) + "s waiting for '" + member + "'");
    };
    for (int taken = 0; taken < kMaxLines; ++taken) {
        std::string line;
        {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_until(lock, deadline, [&] { return !m_lines.empty() || m_closed; })) return timed_out();
            if (m_lines.empty()) return fail("worker closed its output");
            line = std::move(m_lines.front());
            m_lines.pop_front();
        }
        if (std::chrono::steady_clock::now() > deadline) return timed_out();
        auto parsed = json::parse_strict(text::trim(line));
        if (!parsed || !parsed->is_object()) continue;
        if (parsed->contains(member) || parsed->contains("error")) return *parsed;
    }
    return fail("no '" + member + "' line from worker");
}

Result<std::unique_ptr<Scorer>> Scorer::start(const ScorerPlaces& places) {
    const auto script = worker_script();
    if (!script) return fail("worker script not found");
    const fs::path python = BREK_TRY(worker_interpreter(places));
    const auto model = worker_model(places);

    process::Command cmd(python.string());
    cmd.arg(script->string());
    if (model) cmd.arg("--model").arg(model->string());
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        if (private_variable(name)) cmd.unset_env(name);
    }
    cmd.env("TOKENIZERS_PARALLELISM", "false")
        .env("OMP_NUM_THREADS", "2")
        .env("HF_HUB_OFFLINE", "1")
        .env("TRANSFORMERS_OFFLINE", "1");

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail("no stdin");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail("no stdout");
    }
    auto pid = process::spawn(cmd, {to_child[0], from_child[1], -1});
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!pid) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return fail(pid.error());
    }
    std::unique_ptr<Scorer> s(new Scorer());
    s->m_pid = *pid;
    s->m_in = to_child[1];
    const int out = from_child[0];
    s->m_reader = std::thread([raw = s.get(), out] {
        thread::set_current_name("brek-language-scorer-read");
        raw->read_loop(out);
    });
    auto ready = BREK_TRY(s->read_json("ready", std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit)));
    if (auto it = ready.find("ready"); it != ready.end() && it->is_boolean() && it->get<bool>()) {
        log::info(kTarget, "language_reminder: shared scorer ready ({})", python.string());
        return s;
    }
    std::string why = "unknown";
    if (auto it = ready.find("error"); it != ready.end() && it->is_string()) why = it->get<std::string>();
    return fail("worker did not become ready: " + why);
}

std::optional<float> Worker::score(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    if (m_quiet_until && now < *m_quiet_until) return std::nullopt;
    m_quiet_until.reset();
    if (!m_scorer) {
        auto started = Scorer::start(m_places);
        if (!started) {
            log::warn(kTarget, "language_reminder: scorer unavailable ({}) \u2014 quiet for {}s",
                      started.error().message, kQuiet.count());
            m_quiet_until = std::chrono::steady_clock::now() + kQuiet;
            return std::nullopt;
        }
        m_scorer = std::move(*started);
    }
    auto ask = [&]() -> Result<float> {
        nlohmann::json request = {{"text", text}};
        BREK_TRY_VOID(m_scorer->write_line(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
        auto answer = BREK_TRY(m_scorer->read_json("score", kScoreLimit));
        if (auto it = answer.find("error"); it != answer.end() && it->is_string())
            return fail("worker error: " + it->get<std::string>());
        if (auto it = answer.find("score"); it != answer.end() && it->is_number()) return it->get<float>();
        return fail("worker returned no score");
    };
    auto scored = ask();
    if (scored) return *scored;
    log::warn(kTarget, "language_reminder: scorer failed \u2014 recycling worker");
    m_scorer.reset();
    m_quiet_until = std::chrono::steady_clock::now() + kQuiet;
    return std::nullopt;
}

}  // namespace brek::language_reminder
