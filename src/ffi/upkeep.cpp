#include "brek_upkeep.h"

#include "ffi/conventions.h"
#include "idle_watch/idle_watch.h"
#include "subagent/subagent.h"

using namespace brek;

extern "C" BREK_EXPORT char* brek_watch_stats(void) {
    return ffi::guard([] { return ffi::cstring(idle_watch::stats_json()); });
}

extern "C" BREK_EXPORT void brek_set_mlx_load_fns(BrekMlxReadyFn ready, BrekMlxLoadFn load) {
    ffi::guard([&] {
        if (!ready || !load) {
            subagent::detail::reset_model_loader();
            return;
        }
        subagent::ModelLoader loader;
        loader.is_ready = [ready] { return static_cast<int>(ready()); };
        loader.load = [load](const std::string& folder) { return static_cast<int>(load(folder.c_str())); };
        subagent::set_model_loader(std::move(loader));
    });
}

extern "C" BREK_EXPORT int32_t brek_mlx_is_ready(void) {
    return ffi::guard([] { return static_cast<int32_t>(subagent::model_is_ready() == 1 ? 1 : 0); });
}

extern "C" BREK_EXPORT int32_t brek_mlx_load(const char* folder) {
    return ffi::guard([&]() -> int32_t {
        auto path = ffi::arg_text(folder);
        if (!path) return -1;
        return subagent::model_load(*path) == 0 ? 0 : -1;
    });
}
