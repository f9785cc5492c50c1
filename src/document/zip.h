#pragma once
// A reader for the zip containers of office documents and e-books, bounded
// against hostile archives: at most 10,000 entries and 256 MiB unpacked in
// all, each member inflated no further than the size it declares.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::document {

inline constexpr size_t kMaxEntries = 10000;
inline constexpr uint64_t kMaxUnpacked = 268435456;  // 256 MiB over the whole archive

class Zip {
public:
    static Result<Zip> open(const std::filesystem::path& path);
    Zip(Zip&&) noexcept;
    Zip& operator=(Zip&&) noexcept;
    ~Zip();

    std::vector<std::string> names() const;
    bool has(std::string_view name) const;
    // The member's bytes; an error for a missing member, a bad one, or one
    // that would pass the archive's unpacked budget.
    Result<std::string> read(std::string_view name);

private:
    struct Member {
        std::string name;
        uint16_t method = 0;
        uint64_t packed = 0;
        uint64_t size = 0;
        uint64_t local_offset = 0;
    };
    Zip() = default;
    int m_fd = -1;
    uint64_t m_file_size = 0;
    uint64_t m_unpacked = 0;  // spent of the budget so far
    std::vector<Member> m_members;
};

}  // namespace brek::document
