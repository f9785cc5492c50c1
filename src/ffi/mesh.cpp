#include "brek_mesh.h"

#include "base/log.h"
#include "ffi/conventions.h"
#include "mesh_hub/mesh_hub.h"

extern "C" BREK_EXPORT int32_t brek_mesh_start(uint16_t port) {
    return brek::ffi::guard([&]() -> int32_t {
        auto started = brek::mesh::start(port);
        if (started) return 0;
        brek::log::error("brek_core::mesh", "mesh: start failed: {}", started.error().message);
        return -1;
    });
}

extern "C" BREK_EXPORT void brek_mesh_stop(void) {
    brek::ffi::guard([] { brek::mesh::stop(); });
}
