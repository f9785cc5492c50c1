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

/* Runs a full indexing pass and waits for it: the number of symbols stored,
 * 0 when the pass was skipped, -1 when it could not run. */
BREK_EXPORT int32_t brek_rune_index_projects(void);

/* Starts and stops the file watcher that keeps the index current. */
BREK_EXPORT void brek_rune_start_watcher(void);
BREK_EXPORT void brek_rune_stop_watcher(void);

/* The nearest symbols to a query vector of `len` floats (256 are searched;
 * any other length finds nothing), at least one hit wanted, limited to
 * `project` when it is not null: a JSON array, or {"error": ...}. Free with
 * brek_free_string; null only when `query` is null. */
BREK_EXPORT char* brek_rune_search(const float* query, size_t len, uint32_t k, const char* project);

/* The code index's status report as JSON; free with brek_free_string. */
BREK_EXPORT char* brek_rune_index_status(void);

#ifdef __cplusplus
}
#endif

#endif
