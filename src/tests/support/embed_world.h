#pragma once
// The embedding engine on the stand-in model service, on a machine at rest,
// for one test: a fresh engine with the tiny tokenizer, the stand-in
// listening in this test's HOME, and everything reset again at the end.

#include "embed/embed.h"
#include "embed_migrate/holds.h"
#include "model_service_standin.h"
#include "quiet_machine.h"
#include "tiny_tokenizer.h"

#include <memory>

namespace brek::testing {

class EmbedWorld {
public:
    EmbedWorld() {
        embed::detail::reset();
        embed_migrate::detail::reset();
        quiet_machine();
        write_tiny_tokenizer(*embed::model_dir());
        m_service = std::make_unique<ModelServiceStandIn>();
        m_ready = embed::init_default().has_value();
    }
    ~EmbedWorld() {
        m_service.reset();
        embed::detail::reset();
        embed_migrate::detail::reset();
    }
    EmbedWorld(const EmbedWorld&) = delete;
    EmbedWorld& operator=(const EmbedWorld&) = delete;

    // Whether the engine came up on the stand-in.
    bool ready() const { return m_ready; }
    ModelServiceStandIn& service() { return *m_service; }

private:
    std::unique_ptr<ModelServiceStandIn> m_service;
    bool m_ready = false;
};

}  // namespace brek::testing
