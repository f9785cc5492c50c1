#include "brek_rune.h"

#include "ffi/conventions.h"
#include "rune/indexing.h"
#include "rune/search.h"
#include "rune/status.h"
#include "rune/watcher.h"
#include "rune_store/vectors.h"

extern "C" {

BREK_EXPORT void brek_rune_flush_sidecar(void) {
    brek::ffi::guard([] { brek::rune::flush_sidecar_if_dirty("app quit"); });
}

BREK_EXPORT int32_t brek_rune_index_projects(void) {
    return brek::ffi::guard([] { return brek::rune::index_projects(); });
}

BREK_EXPORT void brek_rune_start_watcher(void) {
    brek::ffi::guard([] { brek::rune::start_watcher(); });
}

BREK_EXPORT void brek_rune_stop_watcher(void) {
    brek::ffi::guard([] { brek::rune::stop_watcher(); });
}

BREK_EXPORT char* brek_rune_search(const float* query, size_t len, uint32_t k, const char* project) {
    return brek::ffi::guard([&]() -> char* {
        if (!query) return nullptr;
        // A project name that is not text filters nothing rather than everything.
        std::optional<std::string> only;
        if (project) {
            only = brek::ffi::arg_text(project);
            if (!only) return brek::ffi::cstring("[]");
        }
        const std::vector<float> q(query, query + len);
        return brek::ffi::cstring(brek::rune::search(q, std::max<uint32_t>(k, 1), only));
    });
}

BREK_EXPORT char* brek_rune_index_status(void) {
    return brek::ffi::guard([] { return brek::ffi::cstring(brek::rune::index_status()); });
}

}  // extern "C"
