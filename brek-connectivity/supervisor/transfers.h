#pragma once
// Building blocks of file transfers and tmux provisioning: private staging
// folders with random names, checked copies and digests of local files that
// notice a file changing under them, and the remote shell fragments. The
// record a transfer request arrives in is a wire record (ipc/wire.h).

#include "base/error.h"
#include "ipc/wire.h"
#include "process.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brek::supervisor::transfers {

inline constexpr uint64_t kMaxFileBytes = 1073741824;
inline constexpr size_t kBlock = 65536;
inline constexpr uint64_t kOutputLimit = 131072;

Result<void> check(process::Deadline deadline, const std::atomic<bool>& cancel);
Result<std::string> random_name();

// A private staging folder and the one file in it; both vanish on release.
class Stage {
public:
    static Result<Stage> create(const std::filesystem::path& base);
    Stage(Stage&& other) noexcept;
    Stage& operator=(Stage&&) = delete;
    Stage(const Stage&) = delete;
    ~Stage();

    std::filesystem::path dir;
    std::filesystem::path payload;

private:
    Stage() = default;
    bool m_owned = true;
};

struct Snapshot {
    std::string sha256;
    uint64_t size = 0;
    uint32_t mode = 0;
};

struct LocalDigest {
    uint64_t size = 0;
    std::string sha256;
};

std::string batch_path(std::string_view path);
Result<int> read_file(const std::filesystem::path& path);
Result<struct ::stat> file_metadata(int fd);
Result<Snapshot> snapshot_limited(const std::filesystem::path& source, const Stage& stage, uint64_t budget,
                                  process::Deadline deadline, const std::atomic<bool>& cancel);
Result<Snapshot> snapshot(const std::filesystem::path& source, const Stage& stage, process::Deadline deadline,
                          const std::atomic<bool>& cancel);
Result<LocalDigest> digest_file(const std::filesystem::path& path, process::Deadline deadline,
                                const std::atomic<bool>& cancel);
std::string remote_path_script(std::string_view remote_path);

}  // namespace brek::supervisor::transfers
