#pragma once
// Pinned SSH host identities: the exact set of host keys a machine's masters may
// accept, one record per machine in the state folder's `trust`, and the private
// known-hosts file ssh is pointed at. A pinned identity is never replaced silently.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::ssh_identity {

struct HostIdentity {
    std::string machine_id;
    std::vector<std::string> keys;  // normalized, sorted, unique
    std::string source;
    uint64_t enrolled_ms = 0;

    // "brek-node-" + the first 32 hex digits of SHA-256 over the sorted keys, each with a line feed.
    std::string alias() const;
    // "SHA256:" + unpadded Base64 of each key blob's digest (OpenSSH's fingerprint form).
    std::vector<std::string> fingerprints() const;
    std::string to_compact_json() const;
};

inline constexpr uint64_t kMaxRecordBytes = 1048576;

class IdentityStore {
public:
    static Result<IdentityStore> open(const std::filesystem::path& dir);

    std::filesystem::path record_path(std::string_view machine_id) const;
    Result<HostIdentity> get(std::string_view machine_id) const;
    Result<HostIdentity> enroll(std::string_view machine_id, const std::vector<std::string>& keys,
                                std::string_view source) const;
    // The identity and the path of its known-hosts file, rewritten when it drifted.
    Result<std::pair<HostIdentity, std::filesystem::path>> known_hosts(std::string_view machine_id) const;

    const std::filesystem::path& dir() const { return m_dir; }

private:
    explicit IdentityStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    std::filesystem::path m_dir;
};

// Checks every key's structure and gives "algorithm base64" forms, sorted and unique.
Result<std::vector<std::string>> normalize(const std::vector<std::string>& keys);

// The next SSH wire string at `offset` (advanced past it).
Result<std::string_view> ssh_string(std::string_view blob, size_t& offset);

// Keys of `ssh-keygen -F` output, refusing markers, wildcards and malformed lines.
Result<std::vector<std::string>> parse_known_hosts_matches(std::string_view text);

}  // namespace brek::ssh_identity
