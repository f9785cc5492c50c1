/* The record of the application build that runs on this computer. */
#ifndef BREK_BUILD_H
#define BREK_BUILD_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records, on a thread of its own, that this build runs here: version, build
 * number, commit and machine name, each trimmed (null counts as empty, invalid
 * UTF-8 is replaced). Returns at once; failures are logged, never reported. */
BREK_EXPORT void brek_record_app_build(const char* version, const char* build, const char* commit,
                                       const char* machine);

#ifdef __cplusplus
}
#endif

#endif
