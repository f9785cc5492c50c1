#pragma once
// The embedding engine as the code index's tests use it: the stand-in model
// service with the tiny tokenizer, on a machine at rest (nothing holds
// background embedding back, and its pauses take no time), and nothing of
// the code index loaded. Everything goes back to a fresh process's when it ends.

#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "rune_store/loaded.h"
#include "model_service_standin.h"
#include "tiny_tokenizer.h"
#include "vector_index/vector_index.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace brek::testing {

inline void quiet_holds() {
    embed_migrate::detail::Sources s;
    s.voice = [] { return embed_migrate::VoiceActivity{}; };
    s.free_memory_mb = [] { return std::optional<uint64_t>(8000); };
    s.free_disk_bytes = [] { return std::optional<uint64_t>(100'000'000'000ull); };
    s.machine = [] { return machine_load::MachineState{}; };
    s.idle_seconds = [] { return std::optional<double>(); };
    s.sleep = [](embed_migrate::Duration) {};
    embed_migrate::detail::set_sources(s);
}

inline void forget_loaded_index() {
    auto& slot = rune::rune_index_slot();
    std::unique_lock lock(slot.mutex);
    slot.value.reset();
}

class StandInEngine {
public:
    // Needs the test's HOME; false when the engine did not start.
    bool start() {
        embed::detail::reset();
        embed_migrate::detail::reset();
        quiet_holds();
        write_tiny_tokenizer(*embed::model_dir());
        m_service = std::make_unique<ModelServiceStandIn>();
        forget_loaded_index();
        (void)vector_index::rune_vectors().clear();
        return embed::init_default().has_value();
    }
    ~StandInEngine() {
        forget_loaded_index();
        (void)vector_index::rune_vectors().clear();
        m_service.reset();
        embed::detail::reset();
        embed_migrate::detail::reset();
    }

private:
    std::unique_ptr<ModelServiceStandIn> m_service;
};

}  // namespace brek::testing
