#include "brek_memory.h"

#include "ffi/conventions.h"
#include "project_finder/project_finder.h"

using namespace brek;

extern "C" BREK_EXPORT char* brek_find_project_folders(void) {
    return ffi::guard([]() -> char* { return ffi::cstring(project_finder::to_json(project_finder::find())); });
}
