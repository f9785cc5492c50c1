/* The pages library (files agents showed the user), the open previews and
 * document previews. */
#ifndef BREK_PAGES_H
#define BREK_PAGES_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library page for the app's Pages view (links are file:// URLs; tag and
 * open requests are posted to the "pages" message handler). Free with
 * brek_free_string. */
BREK_EXPORT char* brek_pages_library_html(void);

/* Sets a page's tags from comma-separated text ("" clears them); 1 when
 * saved, 0 when refused (bad tags, unknown page) or not stored. */
BREK_EXPORT int32_t brek_pages_set_tags(int64_t id, const char* tags);

/* The full path of a page's main file, or null for an unknown page. Free with
 * brek_free_string. */
BREK_EXPORT char* brek_pages_file_path(int64_t id);

/* The pages server's base URL, or null while it is not serving. Free with
 * brek_free_string. */
BREK_EXPORT char* brek_pages_url(void);

/* Replaces the list of open previews with a JSON array of
 * {target, owner_tmux, opened_at_ms, local_path, session_id, owner, project}.
 * Null and text that is not JSON change nothing; JSON that is not an array
 * closes every preview. The caller keeps its string. */
BREK_EXPORT void brek_world_previews_set(const char* json);

/* A Markdown preview of an office document, PDF or e-book: the path of the
 * preview file, or null when the file is not a supported document or cannot be
 * converted. Free with brek_free_string. */
BREK_EXPORT char* brek_document_preview_file(const char* path);

#ifdef __cplusplus
}
#endif

#endif
