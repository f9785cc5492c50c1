/* The system's tool endpoint in the coding agents' own configuration files
 * (~/.claude.json, ~/.codex/config.toml, ~/.gemini/config/mcp_config.json) and
 * the trust records of project folders. Files are changed under a lock and
 * only over the state they were read in; content that cannot be accounted for
 * is refused with a message ending "preserved". */
#ifndef BREK_AGENT_CONFIG_H
#define BREK_AGENT_CONFIG_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* client: "claude", "codex" or "agy"; token: optional (null is absent, "" is
 * an empty token); source: the communication launcher's text, installed first
 * when non-null and non-empty. Answers {"ok":true,"result":"unchanged"|"updated"}
 * or {"error":"...","ok":false}; free with brek_free_string. */
BREK_EXPORT char* brek_mcp_register_local(const char* client, uint16_t port, const char* token, const char* source);

/* 1 registered, 0 not, -1 on any error. */
BREK_EXPORT int32_t brek_mcp_is_registered(const char* client, uint16_t port, const char* token);

/* Marks a project folder as trusted for "claude" or "codex". The folder must be
 * an existing folder of the user, by its real absolute path, and neither "/"
 * nor the home folder. Answers as brek_mcp_register_local. */
BREK_EXPORT char* brek_agent_trust_folder(const char* client, const char* folder);

#ifdef __cplusplus
}
#endif

#endif
