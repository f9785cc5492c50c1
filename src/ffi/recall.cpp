#include "brek_recall.h"

#include "ffi/conventions.h"
#include "recall_hints/recall_hints.h"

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
