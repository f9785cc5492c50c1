/* Rules shared by every family of the flat interface. */
#ifndef BREK_COMMON_H
#define BREK_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BREK_EXPORT __attribute__((visibility("default")))
#else
#define BREK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a string that a flat-interface function returned. Null does nothing. */
BREK_EXPORT void brek_free_string(char* s);

#ifdef __cplusplus
}
#endif

#endif
