/* The embedding engine for the application: rank texts against a query,
 * embed texts, warm the engine up, and hand the core the application's own
 * in-process embedder. */
#ifndef BREK_EMBED_H
#define BREK_EMBED_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* query: text; texts: a JSON array of strings. Answers
 * {"scores":[…],"vec_ids":[…],"query_vec_id":"…"} (one score and one 16-digit
 * vector id per text, in input order, unsorted), or null on any failure.
 * Release with brek_free_string. */
BREK_EXPORT char* brek_embed_rank(const char* query, const char* texts);

/* texts: a JSON array of strings. Answers a JSON array holding one array of
 * 256 numbers per text, or null (bad input, engine not ready, engine error).
 * Release with brek_free_string. */
BREK_EXPORT char* brek_embed_texts(const char* texts);

/* Starts a warm-up in the background (at most one per 20 s); returns at once. */
BREK_EXPORT void brek_embed_warm(void);

/* The application's on-device text embedder, as the brek_coreml_embed_*
 * functions: init(model folder) → 0 when loaded; dim() → 768; seq_len() → 512;
 * is_ready() → non-zero when usable; run(ids, n, mask, n, out, 768) → 0 after
 * writing 768 values. A null table, or null entries, means no embedder. */
typedef struct BrekCoremlEmbed {
    int32_t (*init)(const char* model_dir);
    int32_t (*dim)(void);
    int32_t (*seq_len)(void);
    int32_t (*is_ready)(void);
    int32_t (*run)(const int32_t* ids, size_t ids_len, const int32_t* mask, size_t mask_len, float* out,
                   size_t out_cap);
} BrekCoremlEmbed;
BREK_EXPORT void brek_embed_register_inproc(const BrekCoremlEmbed* embedder);

#ifdef __cplusplus
}
#endif

#endif
