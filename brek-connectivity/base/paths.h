#pragma once
// The few well-known folders of the system, reached through one place.

#include "error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brek::paths {

// HOME when it is set, absolute and valid text; "/tmp" otherwise.
std::filesystem::path home();

// The application's data folder: $XDG_DATA_HOME/BrekTerminal, by default
// ~/.local/share/BrekTerminal. Created (0700, with missing parents) on every call;
// a link in its place is refused.
Result<std::filesystem::path> app_support_dir();

// ~/.brek (not created here).
std::filesystem::path brek_home();

// The temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

// A folder private to this user for logs, lock files and other run-time files:
// <temp>/brek-<uid>, created 0700. A link there, or a folder another user owns,
// is never used: then $XDG_RUNTIME_DIR/brek (or ~/.brek/run without it) is,
// and standard error says so once per process.
Result<std::filesystem::path> runtime_dir();

// Creates dir (and parents) and forces the last component to the given mode.
Result<void> ensure_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);

// Creates the folder and every missing parent with `mode`; folders that exist
// are left as they are. For folders the user also keeps things in (~/.brek),
// where refusing a wider existing mode would lock the user out.
Result<void> create_folders(const std::filesystem::path& dir, unsigned mode = 0700);

// Creates `path` (and parents) 0700, or checks that it is a real folder owned by
// this user that grants nothing to group and others. Unlike ensure_private_dir it
// never loosens or repairs what it finds: a folder someone else made is refused.
Result<void> private_directory(const std::filesystem::path& path);

// Writes bytes to a temporary file beside path, fsyncs it, renames it into
// place and flushes the folder, so readers see the old file or the new one,
// never a half-written one, and the rename survives a crash.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

// Reads a whole file (at most `limit` bytes; more is cut off); a failure gives its errno.
std::expected<std::string, int> read_file(const std::filesystem::path& path, size_t limit = SIZE_MAX);

}  // namespace brek::paths
