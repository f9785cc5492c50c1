#include "language_reminder/language_reminder.h"

#include "agent_inbox/agent_inbox.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "central_stream/central_stream.h"
#include "central_stream/turns.h"
#include "language_reminder/scorer.h"
#include "session_log/db.h"
#include "session_log/records.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace brek::language_reminder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brek_core::language_reminder";
constexpr size_t kQueueLimit = 128;
constexpr double kStaleTurnSeconds = 300;
constexpr std::string_view kReminder =
    "[brek-system] Please check your language against the simple-English rules in your role instructions.";

struct Sample {
    std::string tmux_name;
    std::string machine_id;
    std::string prose;
    int64_t cs_session_id = 0;
};

std::mutex s_config_mutex;
std::optional<Config> s_config;

// The queue and the one thread that handles it. Never destroyed: the thread
// waits on it for the life of the process, and a condition variable destroyed
// at exit under a waiting thread hangs the exit.
struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Sample> samples;
    bool thread_started = false;
    bool handling = false;
};
Queue& queue() {
    static Queue* q = new Queue();
    return *q;
}

// Owned by the reminder thread (and by tests, once it is idle).
std::map<int64_t, std::string> s_recent;
std::unique_ptr<Worker> s_worker;

size_t chars_of(std::string_view s) { return text::to_utf32(s).size(); }

std::string trim(std::string_view s) { return std::string(text::trim_unicode(s)); }

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (line.starts_with(p)) return true;
    return false;
}

std::string_view ltrim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\f\v");
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

struct State {
    int64_t chars_total = 0;
    int64_t checked_at = 0;
    std::optional<int64_t> reminded_at;
    int64_t reminders = 0;
};

void save_cursors(sql::Connection& conn, int64_t session_id, const State& s, std::optional<float> score) {
    std::optional<double> stored;
    if (score) stored = *score;
    (void)conn.execute(
        "INSERT INTO language_reminder_state (session_id, chars_total, checked_at, reminded_at, reminders, "
        "last_score, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(session_id) DO UPDATE SET "
        "chars_total = excluded.chars_total, checked_at = excluded.checked_at, reminded_at = excluded.reminded_at, "
        "reminders = excluded.reminders, last_score = COALESCE(excluded.last_score, language_reminder_state.last_score), "
        "updated_at = excluded.updated_at",
        session_id, s.chars_total, s.checked_at, s.reminded_at, s.reminders, stored, time::unix_now());
}

void log_check(sql::Connection& conn, int64_t session_id, int64_t chars, std::optional<float> score, bool reminded,
               const std::string& note) {
    std::optional<double> stored;
    if (score) stored = *score;
    (void)conn.execute(
        "INSERT INTO language_reminder_log (session_id, ts, chars, score, reminded, note) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        session_id, time::unix_now(), chars, stored, reminded ? 1 : 0, note);
}

void handle(const Sample& sample) {
    auto legacy = central_stream::legacy_session_id_for(sample.cs_session_id);
    if (!legacy) return;
    int64_t session_id = *legacy;
    if (session_id >= 1) {
        auto ro = session_log::shared_ro();
        if (!ro) return;
        auto canonical = session_log::canonical_session_id_in(*ro, session_id);
        if (!canonical) return;
        session_id = *canonical;
    }
    auto loaded = session_log::load_session(session_id);
    if (!loaded || !*loaded || (*loaded)->status == "closed") return;
    const auto& record = **loaded;
    auto conn = session_log::memory_db();
    if (!conn) return;
    if (!create_tables(*conn)) return;

    State st;
    if (auto stmt = conn->prepare("SELECT chars_total, checked_at, reminded_at, reminders FROM language_reminder_state "
                                  "WHERE session_id = ?1")) {
        if (stmt->bind_all(session_id) && stmt->step().value_or(false)) {
            st.chars_total = stmt->int64(0);
            st.checked_at = stmt->int64(1);
            st.reminded_at = stmt->int64_opt(2);
            st.reminders = stmt->int64(3);
        }
    }
    const Config& cfg = config();
    st.chars_total += static_cast<int64_t>(chars_of(sample.prose));
    std::string& recent = s_recent[session_id];
    if (!recent.empty()) recent += "\n";
    recent += sample.prose;
    const size_t window = static_cast<size_t>(cfg.window_chars);
    if (chars_of(recent) > 2 * window) recent = score_window(recent, 2 * window);

    if (st.chars_total - st.checked_at < cfg.check_every_chars ||
        (st.reminded_at && st.chars_total - *st.reminded_at < cfg.spacing_chars)) {
        save_cursors(*conn, session_id, st, std::nullopt);
        return;
    }
    st.checked_at = st.chars_total;
    const std::string checked = score_window(recent, window);
    if (!s_worker) s_worker = std::make_unique<Worker>(ScorerPlaces{cfg.python, cfg.model});
    std::optional<float> score;
    const auto pieces = paragraphs(checked);
    if (pieces.empty()) {
        score = s_worker->score(checked);
    } else {
        for (const auto& p : pieces)
            if (auto s = s_worker->score(p); s && (!score || *s > *score)) score = s;
    }
    if (!score) {
        save_cursors(*conn, session_id, st, std::nullopt);
        log_check(*conn, session_id, st.chars_total, std::nullopt, false, "scorer unavailable");
        return;
    }
    if (*score < cfg.threshold) {
        save_cursors(*conn, session_id, st, score);
        log_check(*conn, session_id, st.chars_total, score, false, "below threshold");
        log::info(kTarget, "language_reminder: session #{} score {:.2f} < {:.2f} \u2014 quiet", session_id, *score,
                  cfg.threshold);
        return;
    }
    st.reminded_at = st.chars_total;
    ++st.reminders;
    save_cursors(*conn, session_id, st, score);
    auto sent =
        agent_inbox::send_system_notice(record.tmux_name, record.machine_id, session_id, std::string(kReminder));
    if (sent) {
        log_check(*conn, session_id, st.chars_total, score, true, "reminder queued inbox #" + std::to_string(*sent));
        log::info(kTarget, "language_reminder: session #{} score {:.2f} >= {:.2f} \u2014 reminder queued (inbox #{})",
                  session_id, *score, cfg.threshold, *sent);
    } else {
        log_check(*conn, session_id, st.chars_total, score, false, "reminder NOT queued: " + sent.error().message);
        log::warn(kTarget, "language_reminder: session #{} reminder not queued: {}", session_id, sent.error().message);
    }
}

void run_queue() {
    thread::set_current_name("brek-language-reminder");
    while (true) {
        Sample sample;
        Queue& q = queue();
        {
            std::unique_lock lock(q.mutex);
            q.cv.wait(lock, [&] { return !q.samples.empty(); });
            sample = std::move(q.samples.front());
            q.samples.pop_front();
            q.handling = true;
        }
        handle(sample);
        {
            std::lock_guard lock(q.mutex);
            q.handling = false;
        }
        q.cv.notify_all();
    }
}

}  // namespace

std::optional<fs::path> config_path() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / ".brek" / "language_reminder.json";
}

void apply_json(Config& c, const nlohmann::json& o) {
    if (!o.is_object()) return;
    auto count = [&](const char* key, int64_t& field) {
        auto it = o.find(key);
        if (it != o.end() && it->is_number_integer()) field = it->get<int64_t>();
    };
    count("check_every_chars", c.check_every_chars);
    count("spacing_chars", c.spacing_chars);
    if (auto it = o.find("window_chars"); it != o.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
        c.window_chars = it->get<int64_t>();
    if (auto it = o.find("threshold"); it != o.end() && it->is_number()) c.threshold = it->get<float>();
    if (auto it = o.find("python"); it != o.end() && it->is_string()) c.python = it->get<std::string>();
    if (auto it = o.find("model"); it != o.end() && it->is_string()) c.model = it->get<std::string>();
}

std::optional<int64_t> env_parse(const char* name) {
    auto v = env::value(name);
    if (!v) return std::nullopt;
    const std::string t = text::trim(*v);
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
}

void apply_env(Config& c) {
    if (auto v = env_parse("BREK_LANG_CHECK_EVERY")) c.check_every_chars = *v;
    if (auto v = env_parse("BREK_LANG_SPACING")) c.spacing_chars = *v;
    if (auto v = env_parse("BREK_LANG_WINDOW"); v && *v >= 0) c.window_chars = *v;
    if (auto v = env::value("BREK_LANG_THRESHOLD")) {
        const std::string t = text::trim(*v);
        float f = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), f);
        if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) c.threshold = f;
    }
    if (auto v = env::value("BREK_LANG_PYTHON")) c.python = *v;
    if (auto v = env::value("BREK_LANG_MODEL")) c.model = *v;
}

const Config& config() {
    std::lock_guard lock(s_config_mutex);
    if (!s_config) {
        Config c;
        if (auto path = config_path())
            if (auto bytes = paths::read_file(*path, 1024 * 1024))
                if (auto parsed = json::parse_strict(*bytes)) apply_json(c, *parsed);
        apply_env(c);
        c.check_every_chars = std::max<int64_t>(1, c.check_every_chars);
        c.spacing_chars = std::max<int64_t>(0, c.spacing_chars);
        c.window_chars = std::clamp<int64_t>(c.window_chars, 200, 4000);
        s_config = c;
    }
    return *s_config;
}

bool enabled() {
    if (auto v = env::value("BREK_LANG_REMINDER"); v && *v == "1") return true;
    auto home = env::value("HOME");
    if (!home || home->empty()) return false;
    std::error_code ec;
    return fs::exists(fs::path(*home) / ".brek" / "language_reminder.on", ec);
}

std::string visible_prose(std::string_view content) {
    std::vector<std::string_view> kept;
    std::string_view fence;  // the opening of the fence we are in, empty outside one
    for (auto line : text::lines(content)) {
        const std::string_view bare = ltrim(line);
        if (!fence.empty()) {
            if (bare.starts_with(fence)) fence = {};
            continue;
        }
        if (bare.starts_with("```")) {
            fence = "```";
            continue;
        }
        if (bare.starts_with("~~~")) {
            fence = "~~~";
            continue;
        }
        if (starts_with_any(bare, {"[brek-system]", "[brek house rules", "[brek-recall", "[mesh:", "[from:",
                                   "<system-reminder>", "</system-reminder>"}))
            continue;
        kept.push_back(line);
    }
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += "\n";
        joined += kept[i];
    }
    return trim(joined);
}

std::string score_window(std::string_view s, size_t n) {
    const std::u32string chars = text::to_utf32(s);
    if (chars.size() <= n) return trim(s);
    std::string tail = text::from_utf32(std::u32string_view(chars).substr(chars.size() - n));
    const size_t nl = tail.find('\n');
    if (nl != std::string::npos && nl + 1 <= tail.size() / 4 && nl + 1 < tail.size()) tail.erase(0, nl + 1);
    return trim(tail);
}

std::vector<std::string> paragraphs(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t sep = s.find("\n\n", start);
        const std::string_view piece = s.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        size_t ls = 0;
        while (ls <= piece.size()) {
            const size_t nl = piece.find('\n', ls);
            const std::string line = trim(piece.substr(ls, nl == std::string_view::npos ? std::string_view::npos : nl - ls));
            if (chars_of(line) >= 200) out.push_back(line);
            if (nl == std::string_view::npos) break;
            ls = nl + 1;
        }
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    return out;
}

Result<void> create_tables(sql::Connection& conn) {
    BREK_TRY_VOID(conn.exec(
        "CREATE TABLE IF NOT EXISTS language_reminder_state (session_id INTEGER PRIMARY KEY, chars_total INTEGER NOT "
        "NULL DEFAULT 0, checked_at INTEGER NOT NULL DEFAULT 0, reminded_at INTEGER, reminders INTEGER NOT NULL "
        "DEFAULT 0, last_score REAL, updated_at REAL);"
        "CREATE TABLE IF NOT EXISTS language_reminder_log (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER "
        "NOT NULL, ts REAL NOT NULL, chars INTEGER NOT NULL, score REAL, reminded INTEGER NOT NULL DEFAULT 0, note "
        "TEXT);"
        "CREATE INDEX IF NOT EXISTS idx_language_reminder_log_session ON language_reminder_log(session_id)"));
    return {};
}

void observe_agent_turn(int64_t cs_session_id, const std::string& tmux_name, const std::string& machine_id,
                        const std::string& role, const std::string& content, double started_at) {
    if (role != "agent" || !enabled()) return;
    if (started_at > 0 && time::unix_now() - started_at > kStaleTurnSeconds) return;
    std::string prose = visible_prose(content);
    if (prose.empty()) return;
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.samples.size() >= kQueueLimit) return;  // a full queue drops the sample
    q.samples.push_back({tmux_name, machine_id, std::move(prose), cs_session_id});
    if (!q.thread_started) {
        try {
            std::thread(run_queue).detach();
            q.thread_started = true;
        } catch (const std::system_error&) {
            q.samples.clear();
            return;
        }
    }
    q.cv.notify_all();
}

void install() {
    central_stream::update_listeners([](central_stream::Listeners& l) { l.language_reminder = observe_agent_turn; });
}

void detail::wait_idle() {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    q.cv.wait(lock, [&] { return q.samples.empty() && !q.handling; });
}

void detail::reset() {
    wait_idle();
    s_recent.clear();
    s_worker.reset();
    std::lock_guard lock(s_config_mutex);
    s_config.reset();
}

}  // namespace brek::language_reminder
