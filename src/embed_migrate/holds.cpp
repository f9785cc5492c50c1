#include "embed_migrate/holds.h"

#include "base/log.h"
#include "model_service/model_service.h"
#include "whatsapp_outbox/voice_bridge.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

namespace brek::embed_migrate {

// Defined in voice.cpp: GET of a loopback URL with a time limit; the body
// of a 2xx answer, nothing otherwise.
std::optional<std::string> loopback_get(const std::string& url, std::chrono::milliseconds limit);

namespace {

constexpr const char* kTarget = "brek_core::embed_migrate";
using Clock = std::chrono::steady_clock;

std::mutex g_sources_mutex;
detail::Sources g_sources;

detail::Sources sources() {
    std::lock_guard lock(g_sources_mutex);
    return g_sources;
}

Clock::time_point now(const detail::Sources& s) {
    return s.now ? s.now() : Clock::now();
}
void sleep_for(const detail::Sources& s, Duration d) {
    if (d <= Duration::zero()) return;
    if (s.sleep)
        s.sleep(d);
    else
        std::this_thread::sleep_for(d);
}
int local_hour(const detail::Sources& s) {
    if (s.local_hour) return s.local_hour();
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm.tm_hour;
}
int64_t whole_seconds(Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::mutex g_hold_mutex;
std::optional<std::pair<Clock::time_point, std::optional<std::string>>> g_hold_cache;

struct Gate {
    std::optional<Clock::time_point> voice_seen_at;
    std::optional<std::pair<uint64_t, uint64_t>> last_counts;  // utterances, stt_open
    std::optional<Clock::time_point> voice_checked_at;
    bool voice_busy = false;
    std::optional<Clock::time_point> machine_checked_at;
    std::optional<std::string> machine_reason;
};
std::mutex g_gate_mutex;
Gate g_gate;

// Memory, disk and pressure, in the order both tests give them.
std::optional<std::string> machine_reason(const detail::Sources& s) {
    if (auto mb = s.free_memory_mb(); mb && *mb < 1536) return "free memory under 1.5 GB";
    const auto m = s.machine();
    if (m.free_disk_bytes && *m.free_disk_bytes < 2'000'000'000ull) return "free disk below 2 GB";
    if (m.pressure == machine_load::Pressure::Critical) return "memory pressure critical";
    return std::nullopt;
}

}  // namespace

VoiceActivity voice_now() {
    VoiceActivity v;
    if (auto body = loopback_get(whatsapp_outbox::voice_bridge_base() + "/session", std::chrono::milliseconds(400))) {
        const auto j = nlohmann::json::parse(*body, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            if (auto a = j.find("active"); a != j.end() && a->is_boolean()) v.active = a->get<bool>();
            if (auto i = j.find("idle_seconds"); i != j.end() && i->is_number()) v.idle_seconds = i->get<double>();
        }
    }
    if (auto s = model_service::status()) {
        v.stt_open = s->stt_open;
        v.utterances = s->utterances;
    }
    return v;
}

std::optional<std::string> hold() {
    const auto s = sources();
    {
        std::lock_guard lock(g_hold_mutex);
        if (g_hold_cache && whole_seconds(now(s) - g_hold_cache->first) <= 4) return g_hold_cache->second;
    }
    const VoiceActivity v = s.voice();
    std::optional<std::string> answer;
    if (v.active || v.stt_open > 0)
        answer = "a voice stream is open";
    else
        answer = machine_reason(s);
    std::lock_guard lock(g_hold_mutex);
    g_hold_cache = std::make_pair(now(s), answer);
    return answer;
}

std::optional<std::string> bulk_hold() {
    const auto s = sources();
    bool check_voice, check_machine;
    {
        std::lock_guard lock(g_gate_mutex);
        const auto t = now(s);
        check_voice = !g_gate.voice_checked_at || t - *g_gate.voice_checked_at >= std::chrono::milliseconds(500);
        check_machine = !g_gate.machine_checked_at || t - *g_gate.machine_checked_at >= std::chrono::seconds(2);
    }
    std::optional<VoiceActivity> v;
    if (check_voice) v = s.voice();
    std::optional<std::string> machine;
    if (check_machine) machine = machine_reason(s);
    const auto disk = s.free_disk_bytes();
    const auto idle = s.idle_seconds();

    std::lock_guard lock(g_gate_mutex);
    const auto t = now(s);
    if (v) {
        if (g_gate.last_counts) {
            if (v->utterances != g_gate.last_counts->first || v->stt_open > g_gate.last_counts->second)
                g_gate.voice_seen_at = t;
        } else if (v->stt_open > 0 && !v->active) {
            g_gate.voice_seen_at = t;
        }
        g_gate.last_counts = std::make_pair(v->utterances, v->stt_open);
        if (v->stt_open == 0 && !v->active)
            g_gate.voice_busy = false;
        else
            g_gate.voice_busy = (v->active && (!v->idle_seconds || *v->idle_seconds < 900)) ||
                                (g_gate.voice_seen_at && whole_seconds(t - *g_gate.voice_seen_at) < 900);
        g_gate.voice_checked_at = t;
    }
    if (check_machine) {
        g_gate.machine_reason = machine;
        g_gate.machine_checked_at = t;
    }
    if (disk && *disk < 5ull * (1ull << 30)) return "free disk under 5 GB";
    if (g_gate.voice_busy) return "voice is in use";
    if (g_gate.machine_reason) return g_gate.machine_reason;
    if (idle) {
        const double secs = *idle >= 0 && std::isfinite(*idle) ? std::floor(*idle) : 0.0;
        const int hour = local_hour(s);
        const double threshold = hour >= 1 && hour <= 6 ? 60 : 900;
        if (secs < threshold) return "the Mac is in use";
    }
    return std::nullopt;
}

void pace(Duration last_batch) {
    const auto s = sources();
    if (auto reason = hold()) {
        log::info(kTarget, "embed: bulk embedding waits: {}", *reason);
        do sleep_for(s, std::chrono::seconds(10));
        while (hold());
    }
    sleep_for(s, std::min<Duration>(last_batch, std::chrono::seconds(10)));
}

void pace_bulk(Duration last_batch) {
    const auto s = sources();
    const auto deadline = now(s) + std::min<Duration>(std::max(last_batch, Duration::zero()), std::chrono::seconds(2));
    std::optional<std::string> last_logged;
    bool logged = false;
    for (;;) {
        if (auto reason = bulk_hold()) {
            if (reason != last_logged) {
                log::info(kTarget, "embed: re-embed waits: {}", *reason);
                last_logged = reason;
                logged = true;
            }
            sleep_for(s, std::chrono::milliseconds(250));
            continue;
        }
        const auto t = now(s);
        if (t >= deadline) break;
        sleep_for(s, std::min<Duration>(deadline - t, std::chrono::milliseconds(250)));
    }
    if (logged) log::info(kTarget, "embed: re-embed runs");
}

machine_load::MachineState machine_state() {
    return sources().machine();
}

namespace detail {

void set_sources(Sources s) {
    std::lock_guard lock(g_sources_mutex);
    g_sources = std::move(s);
}

void reset() {
    set_sources({});
    {
        std::lock_guard lock(g_hold_mutex);
        g_hold_cache.reset();
    }
    std::lock_guard lock(g_gate_mutex);
    g_gate = Gate{};
}

}  // namespace detail

}  // namespace brek::embed_migrate
