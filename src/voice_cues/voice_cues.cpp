#include "voice_cues/voice_cues.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "world/world.h"

#include <mutex>

namespace brek::voice_cues {
namespace {

constexpr const char* kTarget = "brek_core::voice_cues";

std::mutex g_mutex;
std::optional<Cues> g_active;

bool small_wav(const std::string& b) {
    return b.size() >= kMinWav && b.size() <= kMaxWav && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WAVE") == 0;
}

}  // namespace

std::optional<Cues> make(std::string_view voice, std::string muted, std::string unmuted) {
    const std::string trimmed(text::trim_unicode(voice));
    if (trimmed.empty() || !small_wav(muted) || !small_wav(unmuted)) return std::nullopt;
    std::string material(voice);
    material.push_back('\0');
    material += muted;
    material.push_back('\0');
    material += unmuted;
    const auto digest = digest::sha256(material);
    Cues c;
    c.voice = trimmed;
    c.sha = digest::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
    c.muted = std::move(muted);
    c.unmuted = std::move(unmuted);
    return c;
}

bool set(Cues cues) {
    const std::string voice = cues.voice, sha = cues.sha;
    bool changed;
    {
        std::lock_guard lock(g_mutex);
        changed = !g_active || g_active->sha != sha;
        g_active = std::move(cues);
    }
    if (changed) {
        world::emit("voice_cues", {{"voice", voice}, {"sha", sha}});
        log::info(kTarget, "voice_cues: active pair is {} ({})", voice, sha);
    }
    return changed;
}

std::optional<Cues> active() {
    std::lock_guard lock(g_mutex);
    return g_active;
}

nlohmann::json summary() {
    std::lock_guard lock(g_mutex);
    if (!g_active) return nullptr;
    return {{"voice", g_active->voice}, {"sha", g_active->sha}};
}

nlohmann::json reply(const std::optional<Cues>& cues, const std::optional<std::string>& have) {
    nlohmann::json out{{"type", "voice_cues"}};
    if (!cues) {
        out["voice"] = nullptr;
        out["sha"] = nullptr;
        return out;
    }
    out["voice"] = cues->voice;
    out["sha"] = cues->sha;
    if (have && *have == cues->sha) {
        out["unchanged"] = true;
    } else {
        out["muted_b64"] = digest::base64_encode(cues->muted);
        out["unmuted_b64"] = digest::base64_encode(cues->unmuted);
    }
    return out;
}

bool set_from_files(std::string_view voice, const std::filesystem::path& muted, const std::filesystem::path& unmuted) {
    // One byte past the limit is read, so an oversized file is seen as one.
    auto m = paths::read_file(muted, kMaxWav + 1);
    auto u = paths::read_file(unmuted, kMaxWav + 1);
    if (!m || !u || m->size() > kMaxWav || u->size() > kMaxWav) {
        log::warn(kTarget, "voice_cues: could not read {} / {}", muted.string(), unmuted.string());
        return false;
    }
    auto cues = make(voice, std::move(*m), std::move(*u));
    if (!cues) {
        log::warn(kTarget, "voice_cues: {} / {} are not small WAV files", muted.string(), unmuted.string());
        return false;
    }
    set(std::move(*cues));
    return true;
}

namespace detail {
void reset() {
    std::lock_guard lock(g_mutex);
    g_active.reset();
}
}  // namespace detail

}  // namespace brek::voice_cues
