#pragma once
// A managed tmux on a remote machine: a verified, content-addressed version
// folder under an owned installation root, activated by one rename of its
// launcher script.

#include "base/error.h"
#include "ipc/wire.h"
#include "supervisor/transfers.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor {

namespace provisioning {

inline constexpr uint64_t kBundleBudget = 134217728;
inline constexpr std::string_view kMarker = "# brek-managed-tmux-v1";

struct ManifestFile {
    std::string name;
    std::string sha256;
    uint64_t bytes = 0;
    uint32_t mode = 0;
};

std::string manifest_bytes(std::string_view os, std::string_view arch, const std::vector<ManifestFile>& files);
std::string owner_string(std::string_view node_id);
std::string launcher(std::string_view version_dir);
Result<transfers::Stage> text_stage(const std::filesystem::path& folder, std::string_view bytes);

}  // namespace provisioning
}  // namespace brek::supervisor
