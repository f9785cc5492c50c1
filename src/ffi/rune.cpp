#include "brek_rune.h"

#include "ffi/conventions.h"
#include "rune_store/vectors.h"

extern "C" {

BREK_EXPORT void brek_rune_flush_sidecar(void) {
    brek::ffi::guard([] { brek::rune::flush_sidecar_if_dirty("app quit"); });
}

}  // extern "C"
