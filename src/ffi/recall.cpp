#include "brek_recall.h"

#include "base/log.h"
#include "embed/embed.h"
#include "embed_migrate/migrate.h"
#include "ffi/conventions.h"
#include "recall_hints/recall_hints.h"
#include "topic_tags/topic_tags.h"

#include <nlohmann/json.hpp>

using namespace brek;

extern "C" BREK_EXPORT char* brek_recall_open_json(int64_t session_id, const char* store, int64_t item_id) {
    return ffi::guard([&]() -> char* {
        const auto name = ffi::arg_text(store);
        const auto parsed = name ? recall_hints::parse_store(*name) : std::nullopt;
        if (!parsed) return ffi::error_json("unknown store");
        auto item = recall_hints::user_open(session_id, *parsed, item_id);
        if (!item) return ffi::error_json(item.error().message);
        return ffi::cstring(item->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

extern "C" BREK_EXPORT void brek_embed_init(void) {
    ffi::guard([] {
        if (auto r = embed::init_default())
            log::info("brek_core::embed", "embed: CoreML/ANE engine initialized");
        else
            log::error("brek_core::embed", "embed: failed to initialize: {}", r.error().message);
        embed_migrate::start();
        topic_tags::start();
    });
}
