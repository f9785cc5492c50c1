#pragma once
// Editing files that belong to other programs and to the user, in the user's
// home folder, while those programs may be running: an owned read that takes
// only a small regular file of ours, a cross-process lock, a check that a
// folder is our own, unique temporary names, and a commit that replaces a
// file only if nobody changed it since it was read. On the same primitives,
// the communication launcher is installed content-addressed behind a stable
// `current` link.

#include "base/error.h"
#include "base/fd.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brek::mcp_register {

inline constexpr uint64_t kOwnedLimit = 16 * 1024 * 1024;

// Who a file is, from the status of the open file; compared as a whole.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_s = 0;
    int64_t modified_ns = 0;
    int64_t changed_s = 0;
    int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct OwnedFile {
    std::string bytes;
    FileIdentity identity;
};

// Nothing when the file does not exist.
Result<std::optional<OwnedFile>> read_owned(const std::filesystem::path& path);

// An exclusive advisory lock on the file (created 0600), waited for up to 3 s;
// closing the descriptor releases it.
Result<UniqueFd> lock(const std::filesystem::path& path);

// A real folder of this user (not a link); when strict, one that grants
// nothing to group and others.
Result<void> owned_dir(const std::filesystem::path& path, bool strict);

// folder / (prefix + pid + "-" + the nanoseconds of the wall clock, nine digits).
std::filesystem::path temp_name(const std::filesystem::path& folder, std::string_view prefix);

// Writes `bytes` to `temp` and renames it over `target` only while `target`
// is still as `before` found it. `max_mode` caps the permission bits the
// replacement takes over from the old file (0600 for files holding a token).
// The caller removes `temp` afterwards in every case.
Result<void> commit(const std::filesystem::path& temp, std::string_view bytes, const std::optional<OwnedFile>& before,
                    const std::filesystem::path& target, const std::filesystem::path& parent, unsigned max_mode = 0777);

// Installs the launcher source under ~/.brek-connectivity-client/<sha256>/ and
// points `current` at it; the stable path under `current`.
Result<std::filesystem::path> install_client(const std::filesystem::path& home, std::string_view source);

}  // namespace brek::mcp_register
