#include "brek_upkeep.h"

#include "ffi/conventions.h"
#include "idle_watch/idle_watch.h"
#include "subagent/subagent.h"

using namespace brek;

extern "C" BREK_EXPORT char* brek_watch_stats(void) {
    return ffi::guard([] { return ffi::cstring(idle_watch::stats_json()); });
}

extern "C" BREK_EXPORT void brek_set_mlx_fns(BrekMlxReadyFn ready, BrekMlxLoadFn load, BrekMlxChatFn chat,
                                             BrekMlxFreeFn free_text) {
    ffi::guard([&] {
        if (!chat) {
            subagent::detail::reset_chat_model();
            return;
        }
        subagent::ChatModel model;
        model.is_ready = [ready] { return ready ? static_cast<int>(ready()) : 0; };
        model.load = [load](const std::string& folder) { return load ? static_cast<int>(load(folder.c_str())) : -1; };
        model.chat = [chat, free_text](const std::string& messages, int32_t max_tokens) -> std::optional<std::string> {
            char* out = chat(messages.c_str(), max_tokens);
            if (!out) return std::nullopt;
            std::string text(out);
            if (free_text) free_text(out);
            return text;
        };
        subagent::set_chat_model(std::move(model));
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
