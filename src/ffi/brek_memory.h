/* Project memory: first-run setup's folder finder. */
#ifndef BREK_MEMORY_H
#define BREK_MEMORY_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The folders in which the user keeps projects, found by walking the home folder
 * (or BREK_SETUP_SEARCH_ROOT) for at most 8 seconds, as JSON:
 * {"folders":[{"path","kind","projects","names","suggested"}...],"total_projects","partial","searched"}.
 * Never null; release with brek_free_string. */
BREK_EXPORT char* brek_find_project_folders(void);

#ifdef __cplusplus
}
#endif

#endif
