#pragma once
// Removing rows of files that the source selection now leaves out: a report
// per project and folder, and, unless it is a dry run, the deletion, a
// compaction of the store file and a fresh loaded index.

#include "base/error.h"

#include <string>

namespace brek::rune {

// Refused while an index pass or another clean-up runs.
Result<std::string> cleanup(bool dry_run);
// The same without the pass flag; the caller keeps passes out.
Result<std::string> cleanup_inner(bool dry_run);

}  // namespace brek::rune
