#pragma once
// The one guard for a path on this computer that a tool reads or writes for an
// agent: the path must lie in a readable area (the home folder, the temporary
// folders, mounted volumes) and under no credential store, nor in Brek's own
// state (~/.brek, the data folder) or a .env file. Symbolic links are resolved
// first, so a link inside the area that points out of it is refused by where
// it points.

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace brek::path_check {

enum class Access { Read, Write };

// A path that exists: trimmed, "~" and "~/..." expanded against HOME, required
// absolute, canonicalised, then checked. A blank path takes `default_path`
// (also expanded), or is refused "missing 'path'". The error is the refusal
// text for the agent.
Result<std::filesystem::path> existing(std::string_view raw, std::optional<std::string_view> default_path = {},
                                       Access access = Access::Read);

// A path a file will be put at: the same, except that the last parts may not
// exist yet. The deepest folder that exists is canonicalised and the rest
// joined to it; "." and ".." are refused among the parts that do not exist.
Result<std::filesystem::path> destination(std::string_view raw);

// True for the name of a credential store or a secrets file: ".ssh", ".aws",
// ".kube", ".gnupg", "gcloud", "Keychains", ".password-store" (exact case),
// ".env" and names beginning ".env.".
bool is_credential_name(std::string_view name);

}  // namespace brek::path_check
