/* The core library's flat interface: plain C functions named brek_<area>_<verb>,
 * opaque handles, NUL-terminated UTF-8 text and JSON records. Every string the
 * core returns is released with brek_free_string; arrays of fixed records with
 * their paired brek_free_<records> function. No exception or fault crosses it. */
#ifndef BREK_H
#define BREK_H

#include "brek_common.h"
#include "brek_agent_config.h"
#include "brek_agent_permissions.h"
#include "brek_build.h"
#include "brek_connectivity.h"
#include "brek_embed.h"
#include "brek_goals_journal.h"
#include "brek_helpers.h"
#include "brek_local_chat.h"
#include "brek_memory.h"
#include "brek_mesh.h"
#include "brek_mcp.h"
#include "brek_mirror.h"
#include "brek_models.h"
#include "brek_pull_inbox.h"
#include "brek_recall.h"
#include "brek_pages.h"
#include "brek_pane.h"
#include "brek_rune.h"
#include "brek_schedule.h"
#include "brek_session_tools.h"
#include "brek_sessions.h"
#include "brek_terminal.h"
#include "brek_transcripts.h"
#include "brek_voice.h"
#include "brek_upkeep.h"
#include "brek_world.h"

#endif
