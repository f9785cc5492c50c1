#include "brek_local_chat.h"

#include "daily_digest/daily_digest.h"
#include "ffi/reach_services.h"
#include "local_chat/local_chat.h"

extern "C" BREK_EXPORT void brek_set_mlx_chat_fn(BrekMlxChatFn chat, BrekMlxFreeFn release) {
    brek::local_chat::set_chat_fns(chat, release);
}

namespace brek::ffi {

void install_reach_services() {
    // The digest finds its model the way every local model is found.
    daily_digest::set_model_lookup(
        [](std::string_view name) -> std::optional<std::string> { return local_chat::resolve_mlx_model(name); });
}

}  // namespace brek::ffi
