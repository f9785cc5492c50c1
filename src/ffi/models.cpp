#include "brek_models.h"

#include "base/log.h"
#include "ffi/conventions.h"
#include "ffi/core_services.h"
#include "mesh_hub/services.h"
#include "model_service/install.h"
#include "model_service/model_service.h"
#include "punct/punct.h"
#include "voice_cues/voice_cues.h"
#include "voice_log/voice_log.h"
#include "voices/voices.h"

namespace brek::ffi {

void install_model_services() {
    mesh::services_hook().update([](mesh::Services& s) {
        s.voices_snapshot = [] { return voices::snapshot(); };
        s.voice_cues_summary = [] { return voice_cues::summary(); };
        s.choose_voice = [](const std::string& id) { return voices::request(id); };
        s.voice_cues_reply = [](const std::optional<std::string>& have) {
            return voice_cues::reply(voice_cues::active(), have);
        };
    });
}

}  // namespace brek::ffi

namespace {
constexpr const char* kTarget = "brek_core::model_service";
}

extern "C" {

BREK_EXPORT bool brek_local_voice_ensure(const char* resources, const char* voice, const char* language, uint16_t port,
                                         const char* tembra_voice, const char* tembra_models) {
    return brek::ffi::guard([&] {
        const auto r = brek::ffi::arg_text(resources), v = brek::ffi::arg_text(voice),
                   l = brek::ffi::arg_text(language);
        if (!r || !v || !l) return false;
        const auto tv = brek::ffi::arg_text(tembra_voice).value_or("");
        const auto tm = brek::ffi::arg_text(tembra_models).value_or("");
        auto result = brek::model_service::ensure_local_voice(*r, *v, *l, port, tv, tm);
        const std::string line =
            result ? "local-voice agent: " + *result : "local-voice agent FAILED: " + result.error().message;
        if (result)
            brek::log::info(kTarget, "{}", line);
        else
            brek::log::warn(kTarget, "{}", line);
        brek::model_service::install_log(line);
        return result.has_value();
    });
}

BREK_EXPORT bool brek_local_voice_remove(void) {
    return brek::ffi::guard([] {
        auto r = brek::model_service::remove_local_voice();
        if (!r) brek::log::warn(kTarget, "local-voice agent: remove: {}", r.error().message);
        return r.has_value();
    });
}

BREK_EXPORT char* brek_tembra_punct_inputs(const char* text) {
    return brek::ffi::guard([&]() -> char* {
        const auto t = brek::ffi::arg_text_lossy(text);
        if (!t) return nullptr;
        return brek::ffi::cstring_or_null(brek::punct::inputs_json(*t));
    });
}

BREK_EXPORT bool brek_voices_set_json(const char* json) {
    return brek::ffi::guard([&] {
        const auto t = brek::ffi::arg_text_lossy(json);
        return t && brek::voices::set_json(*t);
    });
}

BREK_EXPORT void brek_set_voice_set_fn(BrekVoiceSetFn fn) {
    brek::ffi::guard([&] { brek::voices::set_voice_set_fn(fn); });
}

BREK_EXPORT bool brek_voice_cues_set(const char* voice, const char* muted_path, const char* unmuted_path) {
    return brek::ffi::guard([&] {
        const auto v = brek::ffi::arg_text(voice), m = brek::ffi::arg_text(muted_path),
                   u = brek::ffi::arg_text(unmuted_path);
        return v && m && u && brek::voice_cues::set_from_files(*v, *m, *u);
    });
}

BREK_EXPORT void brek_voice_log_append(const char* kind, const char* fields) {
    brek::ffi::guard([&] {
        const auto k = brek::ffi::arg_text(kind), f = brek::ffi::arg_text(fields);
        if (k && f) brek::voice_log::append(*k, *f);
    });
}

}  // extern "C"
