#include "notes/notes.h"

#include "base/log.h"
#include "base/thread.h"
#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "machine_load/machine_load.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brek::notes {

namespace {

constexpr const char* kTarget = "brek_core::notes";
constexpr uint64_t kDiskFloor = 2'000'000'000ull;
constexpr auto kVoiceQuiet = std::chrono::seconds(20);

struct Kicker {
    std::mutex mutex;
    std::condition_variable cv;
    bool kicked = false;
};
Kicker& kicker() {
    static Kicker k;
    return k;
}

struct VoiceTrack {
    std::mutex mutex;
    std::optional<uint64_t> stt_open, utterances;
    std::optional<std::chrono::steady_clock::time_point> changed;
};
VoiceTrack& voice_track() {
    static VoiceTrack v;
    return v;
}

std::once_flag& start_flag() {
    static std::once_flag f;
    return f;
}
std::atomic<bool> s_started{false};

std::mutex& embedder_mutex() {
    static std::mutex m;
    return m;
}
PictureEmbedder& embedder_slot() {
    static PictureEmbedder e;
    return e;
}

// Background band: nice 10 and the idle I/O class, so notes never compete with the user's work.
void lower_priority() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
    (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

std::optional<std::string> reason_now() {
    auto reason = hold();
    if (!reason && !embed::is_ready()) reason = "Tembra is not ready";
    return reason;
}

}  // namespace

// One chunk pass, then picture passes when no chunk waits, until nothing is
// left or a hold arises.
void detail::drain(const Folder& folder, std::optional<std::string>& last) {
    for (;;) {
        auto reason = reason_now();
        log_wait(last, reason);
        if (reason) return;
        auto chunks = embed_pending_in(folder, 16);
        if (!chunks) {
            log::warn(kTarget, "notes: embedding failed: {}", chunks.error().message);
            return;
        }
        if (*chunks > 0) {
            log::info(kTarget, "notes: embedded {} chunks", *chunks);
            continue;
        }
        PictureEmbedder embedder;
        {
            std::lock_guard lock(embedder_mutex());
            embedder = embedder_slot() ? embedder_slot() : PictureEmbedder(service_picture);
        }
        auto pictures = embed_pictures_in(folder, 4, now_secs(), embedder);
        if (!pictures) {
            log::warn(kTarget, "notes: picture embedding failed: {}", pictures.error().message);
            return;
        }
        if (*pictures == 0) return;
        log::info(kTarget, "notes: embedded {} pictures", *pictures);
    }
}

namespace {

void run_worker() {
    lower_priority();
    const Folder folder = root();
    (void)scan_in(folder);
    int64_t notes_count = -1, pending = -1;
    if (auto conn = open_index(folder)) {
        if (auto n = conn->query_int("SELECT COUNT(*) FROM notes"); n && *n) notes_count = **n;
        if (auto n = conn->query_int("SELECT COUNT(*) FROM chunks WHERE vec IS NULL OR vec_model IS NOT ?1", kTextTag);
            n && *n)
            pending = **n;
    }
    log::info(kTarget, "notes: background worker started ({} notes, {} chunks to embed, Tembra {})", notes_count,
              pending, embed::is_ready() ? "ready" : "not ready yet");
    std::optional<std::string> last;
    auto& k = kicker();
    for (;;) {
        bool by_kick = false;
        {
            std::unique_lock lock(k.mutex);
            by_kick = k.cv.wait_for(lock, std::chrono::seconds(30), [&] { return k.kicked; });
            k.kicked = false;
        }
        if (by_kick) {
            // Let a burst of saves settle into one pass.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                std::lock_guard lock(k.mutex);
                const bool again = k.kicked;
                k.kicked = false;
                if (!again) break;
            }
        }
        detail::drain(folder, last);
    }
}

struct HoldSources {
    std::function<embed_migrate::VoiceActivity()> voice = embed_migrate::voice_now;
    std::function<machine_load::MachineState()> machine = machine_load::MachineState::now;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};
std::mutex& sources_mutex() {
    static std::mutex m;
    return m;
}
HoldSources& sources() {
    static HoldSources s;
    return s;
}

}  // namespace

namespace detail {
void set_picture_embedder(PictureEmbedder embedder) {
    std::lock_guard lock(embedder_mutex());
    embedder_slot() = std::move(embedder);
}
bool worker_started() { return s_started.load(); }
void set_hold_sources(std::function<embed_migrate::VoiceActivity()> voice,
                      std::function<machine_load::MachineState()> machine,
                      std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard lock(sources_mutex());
    auto& s = sources();
    s = HoldSources{};
    if (voice) s.voice = std::move(voice);
    if (machine) s.machine = std::move(machine);
    if (now) s.now = std::move(now);
}
void reset() {
    set_clock({});
    set_picture_embedder({});
    set_hold_sources({}, {}, {});
    {
        auto& v = voice_track();
        std::lock_guard lock(v.mutex);
        v.stt_open.reset();
        v.utterances.reset();
        v.changed.reset();
    }
    std::lock_guard lock(kicker().mutex);
    kicker().kicked = false;
}
}  // namespace detail

void start_worker() {
    std::call_once(start_flag(), [] {
        if (thread::spawn_detached("notes-embed", run_worker)) s_started = true;
    });
}

void kick() {
    auto& k = kicker();
    {
        std::lock_guard lock(k.mutex);
        k.kicked = true;
    }
    k.cv.notify_one();
}

std::optional<std::string> hold() {
    HoldSources s;
    {
        std::lock_guard lock(sources_mutex());
        s = sources();
    }
    const auto voice = s.voice();
    const auto now = s.now();
    bool recent = false;
    {
        auto& v = voice_track();
        std::lock_guard lock(v.mutex);
        const bool first_open = !v.stt_open && voice.stt_open > 0;
        const bool changed = (v.utterances && *v.utterances != voice.utterances) ||
                             (v.stt_open && voice.stt_open > *v.stt_open);
        if (first_open || changed) v.changed = now;
        v.stt_open = voice.stt_open;
        v.utterances = voice.utterances;
        recent = v.changed && now - *v.changed < kVoiceQuiet;
    }
    if (voice.active && (!voice.idle_seconds || *voice.idle_seconds < 20.0)) return "voice is in use";
    if (voice.stt_open > 0 && recent) return "voice is in use";
    const auto machine = s.machine();
    if (machine.pressure == machine_load::Pressure::Critical ||
        (machine.free_disk_bytes && *machine.free_disk_bytes < kDiskFloor))
        return "the machine is paused";
    return std::nullopt;
}

void log_wait(std::optional<std::string>& last, const std::optional<std::string>& current) {
    if (current) {
        if (current != last) log::info(kTarget, "notes: embedding waits: {}", *current);
        last = current;
    } else if (last) {
        log::info(kTarget, "notes: embedding can run");
        last.reset();
    }
}

Result<int64_t> embed_pending_in(const Folder& folder, int64_t limit) {
    auto conn = BREK_TRY(open_index(folder));
    struct Row {
        std::string note_id;
        int64_t n;
        std::string text;
    };
    std::vector<Row> rows;
    {
        auto stmt = BREK_TRY(
            conn.prepare("SELECT note_id, n, text FROM chunks WHERE vec IS NULL OR vec_model IS NOT ?1 LIMIT ?2"));
        BREK_TRY_VOID(stmt.bind_all(kTextTag, limit));
        while (BREK_TRY(stmt.step())) rows.push_back({stmt.text(0), stmt.int64(1), stmt.text(2)});
    }
    std::set<std::string> touched;
    int64_t count = 0;
    for (const auto& row : rows) {
        auto vec = BREK_TRY(embed::embed_text("title: none | text: " + row.text));
        const std::string blob = to_blob(vec);
        BREK_TRY(conn.execute("UPDATE chunks SET vec = ?1, vec_model = ?2 WHERE note_id = ?3 AND n = ?4",
                              sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())},
                              kTextTag, row.note_id, row.n));
        touched.insert(row.note_id);
        ++count;
    }
    for (const auto& id : touched) BREK_TRY_VOID(refresh_note_vec(conn, id));
    return count;
}

}  // namespace brek::notes
