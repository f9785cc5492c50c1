#include "rune_store/loaded.h"

#include "base/log.h"

#include <mutex>

namespace brek::rune {

RuneIndexSlot& rune_index_slot() {
    static RuneIndexSlot slot;
    return slot;
}

std::optional<RuneStore> open_store() {
    auto store = RuneStore::open_default();
    if (!store) {
        log::error("brek_core::rune", "rune: failed to open SQLite store: {}", store.error().message);
        return std::nullopt;
    }
    return std::move(*store);
}

void publish_index(const RuneStore& store, uint64_t total) {
    auto paths = store.project_paths();
    RuneIndex index{paths ? std::move(*paths) : std::map<std::string, std::string>{}, total};
    auto& slot = rune_index_slot();
    std::unique_lock lock(slot.mutex);
    slot.value = std::move(index);
}

}  // namespace brek::rune
