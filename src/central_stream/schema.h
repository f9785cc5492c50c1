#pragma once
// The central-stream tables (all named cs_...) inside sessions.db: machines,
// projects and agent sessions with ids of their own, and the turns, events and
// raw output that hang off them, beside project knowledge and coordination.
// They are a stored file format: tables, columns and indexes are only added.

#include "base/error.h"
#include "base/sqlite.h"

namespace brek::central_stream {

// Creates every missing cs_ table and index, adds the later columns to files
// made before them, runs the neighbouring schema steps (layered memory on
// cs_project_memory, the goals tables, topic tags) and makes sure cs_machines
// holds ('local', 'This Mac', 'local'). Column additions are idempotent and
// their failures expected; a failing creation ends the call with its error
// (nothing is rolled back: the next opening runs the whole step again).
Result<void> create_tables(sql::Connection& conn);

// Schema steps owned by other modules, run at their place inside
// create_tables. The goals module installs `create_goal_tables` (its error ends
// create_tables); the topic-tag module installs `migrate_topic_tags` (its
// outcome does not count). An empty slot is skipped.
struct SchemaHooks {
    Result<void> (*create_goal_tables)(sql::Connection&) = nullptr;
    void (*migrate_topic_tags)(sql::Connection&) = nullptr;
};
void set_schema_hooks(SchemaHooks hooks);

}  // namespace brek::central_stream
