/* The connectivity service and guarded local commands, JSON in and out. Every string
 * returned is released with brek_free_string. Failures come back as JSON
 * objects ({"ok": false, "error": ...} or {"code": -1, "error": ..., "stderr":
 * base64 of the error, "stdout": ""}); malformed arguments (null, not UTF-8)
 * as a null pointer. */
#ifndef BREK_CONNECTIVITY_H
#define BREK_CONNECTIVITY_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* This process's world epoch; null only when it cannot be written as a C string. */
BREK_EXPORT char* brek_connectivity_epoch(void);

/* {"argv": [...], "timeout_ms": 1..3600000} run here with an empty input and
 * at most 16 MiB of output: {"code", "stderr", "stdout"} (outputs in base64). */
BREK_EXPORT char* brek_connectivity_exec(const char* request_json);

/* {"context": {"cwd_base64", "environment_base64"}, "ok": true} or {"error", "ok": false}. */
BREK_EXPORT char* brek_connectivity_local_context(void);

/* 1 when a request with this Origin (null: none) may reach a loopback server on
 * the port (low 16 bits), else 0. */
BREK_EXPORT int32_t brek_connectivity_local_origin(const char* origin, int32_t port);

/* {"operation": {...}, "timeout_ms", "deadline_ms"?, "request_id"?, "machine"?}
 * sent to the service: {"ok": true, "result": ...} or {"error", "ok": false}. */
BREK_EXPORT char* brek_connectivity_node_call(const char* call_json);

/* Asks the service to cancel a request (waits at most 250 ms; the answer is ignored). */
BREK_EXPORT void brek_connectivity_node_cancel(const char* request_id);

/* 1 when the service is switched on, 0 when not, -1 when its configuration is in error. */
BREK_EXPORT int32_t brek_connectivity_node_enabled(void);

/* {"machine": {...}, "argv", "timeout_ms", "deadline_ms"?, "request_id",
 * "local_context"?, "read_only"?} through the service: its command result. */
BREK_EXPORT char* brek_connectivity_node_exec(const char* request_json);

#ifdef __cplusplus
}
#endif

#endif
