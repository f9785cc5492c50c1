/* The agent tool server: JSON-RPC requests of coding agents, the loopback HTTP
 * front door they reach it through, and the application's callbacks that tools
 * use to act through the app. */
#ifndef BREK_MCP_H
#define BREK_MCP_H

#include "brek_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One JSON-RPC 2.0 request in; the answer (free with brek_free_string), or
 * null when the request gets none (a notification, or text that is no request). */
BREK_EXPORT char* brek_mcp_handle(const char* request);
BREK_EXPORT char* brek_mcp_handle_category(const char* request, const char* category);
/* A call relayed from another machine of the fleet, already proven by the
 * caller: tools/call arguments carry origin_machine. */
BREK_EXPORT char* brek_mcp_handle_origin(const char* request, const char* origin_machine);

/* An application callback: action and JSON payload in; a malloc'd UTF-8 answer
 * (or null) out, which the core frees. */
typedef char* (*BrekAppCallback)(const char* action, const char* payload);

/* Registering null empties the slot; a later registration replaces the earlier one. */
BREK_EXPORT void brek_set_app_agent_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_app_nav_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_file_transfer_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_human_gate_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_mac_exec_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_screenshot_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_secret_fn(BrekAppCallback fn);
// The application's text recognition: an image file's path in, a malloc'd
// UTF-8 text (or null) out; the core frees it. Runs on the calling thread.
typedef char* (*BrekOcrCallback)(const char* image_path);
BREK_EXPORT void brek_set_ocr_fn(BrekOcrCallback fn);
BREK_EXPORT void brek_set_session_control_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_web_agent_fn(BrekAppCallback fn);
BREK_EXPORT void brek_set_web_preview_fn(BrekAppCallback fn);

/* Speech: a tool answer marked for speaking reaches this function with its
 * text (UTF-8, valid only during the call); the agent gets a short
 * confirmation. Called on the tool call's thread: hand the text to the voice
 * and return. Null uninstalls it. */
typedef void (*BrekSpeakCallback)(const char* text);
BREK_EXPORT void brek_set_speak_fn(BrekSpeakCallback fn);
/* Told (on the tool call's thread) when a tool answer says a session was
 * renamed, so the app can refresh the names it shows. Null uninstalls it. */
typedef void (*BrekNotifyCallback)(void);
BREK_EXPORT void brek_set_session_renamed_fn(BrekNotifyCallback fn);

/* Starts the tool server's front door on 127.0.0.1:port (a port of 0 picks a
 * free one); 0 on success, -1 when it cannot listen (the reason is logged). */
BREK_EXPORT int32_t brek_mcp_server_start(uint16_t port);
BREK_EXPORT void brek_mcp_server_stop(void);
/* The port it listens on; 0 when stopped. */
BREK_EXPORT uint16_t brek_mcp_server_port(void);

#ifdef __cplusplus
}
#endif

#endif
