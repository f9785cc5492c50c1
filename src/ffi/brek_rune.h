/* The code index, as the application reaches it. */
#ifndef BREK_RUNE_H
#define BREK_RUNE_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Saves the code index's vector sidecar when it holds unsaved changes; the
 * application calls it when it quits. */
BREK_EXPORT void brek_rune_flush_sidecar(void);

#ifdef __cplusplus
}
#endif

#endif
