#include "brek_embed.h"

#include "base/log.h"
#include "embed/answers.h"
#include "embed/embed.h"
#include "ffi/conventions.h"

namespace {
constexpr const char* kTarget = "brek_core::embed";
}

extern "C" {

BREK_EXPORT char* brek_embed_rank(const char* query, const char* texts) {
    return brek::ffi::guard([&]() -> char* {
        const auto q = brek::ffi::arg_text_lossy(query);
        const auto t = brek::ffi::arg_text_lossy(texts);
        if (!q || !t) return nullptr;
        const auto list = brek::embed::parse_text_list(*t);
        if (!list) return nullptr;
        auto answer = brek::embed::rank_answer(*q, *list);
        if (!answer) {
            brek::log::warn(kTarget, "embed_rank: {}", answer.error().message);
            return nullptr;
        }
        return brek::ffi::cstring_or_null(*answer);
    });
}

BREK_EXPORT char* brek_embed_texts(const char* texts) {
    return brek::ffi::guard([&]() -> char* {
        const auto t = brek::ffi::arg_text_lossy(texts);
        if (!t) return nullptr;
        const auto list = brek::embed::parse_text_list(*t);
        if (!list) return nullptr;
        auto answer = brek::embed::texts_answer(*list);
        if (!answer) {
            brek::log::warn(kTarget, "embed_texts: {}", answer.error().message);
            return nullptr;
        }
        return brek::ffi::cstring_or_null(*answer);
    });
}

BREK_EXPORT void brek_embed_warm(void) {
    brek::ffi::guard([] { brek::embed::warm(); });
}

BREK_EXPORT void brek_embed_register_inproc(const BrekCoremlEmbed* embedder) {
    brek::ffi::guard([&] {
        brek::embed::InprocHooks hooks;
        if (embedder) {
            hooks.init = embedder->init;
            hooks.dim = embedder->dim;
            hooks.seq_len = embedder->seq_len;
            hooks.is_ready = embedder->is_ready;
            hooks.run = embedder->run;
        }
        brek::embed::set_inproc_hooks(hooks);
    });
}

}  // extern "C"
