#include "document/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brek::document {
namespace {

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool pread_all(int fd, void* out, size_t n, uint64_t at) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        at += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

Zip::Zip(Zip&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)), m_file_size(o.m_file_size), m_unpacked(o.m_unpacked), m_members(std::move(o.m_members)) {}
Zip& Zip::operator=(Zip&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
        m_file_size = o.m_file_size;
        m_unpacked = o.m_unpacked;
        m_members = std::move(o.m_members);
    }
    return *this;
}
Zip::~Zip() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<Zip> Zip::open(const std::filesystem::path& path) {
    Zip zip;
    zip.m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (zip.m_fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(zip.m_fd, &st) != 0) return fail(std::strerror(errno));
    zip.m_file_size = static_cast<uint64_t>(st.st_size);
    if (zip.m_file_size < 22) return fail("not a zip archive");

    // The end record sits in the last 64 KiB + 22 bytes (its comment may be up to 64 KiB).
    const uint64_t tail_len = std::min<uint64_t>(zip.m_file_size, 65557);
    std::string tail(tail_len, '\0');
    if (!pread_all(zip.m_fd, tail.data(), tail_len, zip.m_file_size - tail_len)) return fail("cannot read the archive");
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<size_t> eocd;
    for (size_t i = tail_len - 22 + 1; i-- > 0;)
        if (u32(t + i) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (!eocd) return fail("not a zip archive");
    const uint64_t count = u16(t + *eocd + 10);
    const uint64_t dir_size = u32(t + *eocd + 12);
    const uint64_t dir_offset = u32(t + *eocd + 16);
    if (count == 0xFFFF || dir_offset == 0xFFFFFFFF) return fail("zip64 archives are not read");
    if (count > kMaxEntries) return fail("the archive has more than 10000 entries");
    if (dir_offset + dir_size > zip.m_file_size) return fail("the archive's directory is damaged");

    std::string dir(dir_size, '\0');
    if (!pread_all(zip.m_fd, dir.data(), dir_size, dir_offset)) return fail("cannot read the archive's directory");
    const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
    size_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (pos + 46 > dir_size || u32(d + pos) != 0x02014b50) return fail("the archive's directory is damaged");
        Member m;
        m.method = u16(d + pos + 10);
        m.packed = u32(d + pos + 20);
        m.size = u32(d + pos + 24);
        const size_t name_len = u16(d + pos + 28), extra_len = u16(d + pos + 30), comment_len = u16(d + pos + 32);
        m.local_offset = u32(d + pos + 42);
        if (pos + 46 + name_len > dir_size) return fail("the archive's directory is damaged");
        m.name.assign(dir, pos + 46, name_len);
        pos += 46 + name_len + extra_len + comment_len;
        zip.m_members.push_back(std::move(m));
    }
    return zip;
}

std::vector<std::string> Zip::names() const {
    std::vector<std::string> out;
    for (const auto& m : m_members) out.push_back(m.name);
    return out;
}

bool Zip::has(std::string_view name) const {
    for (const auto& m : m_members)
        if (m.name == name) return true;
    return false;
}

Result<std::string> Zip::read(std::string_view name) {
    const Member* m = nullptr;
    for (const auto& x : m_members)
        if (x.name == name) {
            m = &x;
            break;
        }
    if (!m) return fail("the archive has no " + std::string(name));
    if (m->size > kMaxUnpacked - m_unpacked) return fail("the archive unpacks to more than 256 MiB");
    unsigned char local[30];
    if (!pread_all(m_fd, local, sizeof local, m->local_offset) || u32(local) != 0x04034b50)
        return fail("the archive's entry " + m->name + " is damaged");
    const uint64_t data_at = m->local_offset + 30 + u16(local + 26) + u16(local + 28);
    if (data_at + m->packed > m_file_size) return fail("the archive's entry " + m->name + " is damaged");
    std::string packed(m->packed, '\0');
    if (!pread_all(m_fd, packed.data(), packed.size(), data_at)) return fail("cannot read the archive");

    std::string out;
    if (m->method == 0) {
        if (m->packed != m->size) return fail("the archive's entry " + m->name + " is damaged");
        out = std::move(packed);
    } else if (m->method == 8) {
        // Inflate at most the declared size: a member that claims little and
        // unpacks to much (a zip bomb) is cut short and refused.
        out.resize(m->size);
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot inflate");
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        int r = inflate(&z, Z_FINISH);
        if (r == Z_BUF_ERROR && z.avail_out == 0) {
            // Room ran out: more is there than the entry declared.
            unsigned char probe[1];
            z.next_out = probe;
            z.avail_out = 1;
            r = inflate(&z, Z_FINISH);
            inflateEnd(&z);
            if (z.avail_out == 0) return fail("the archive's entry " + m->name + " unpacks past its declared size");
        } else {
            inflateEnd(&z);
        }
        if (r != Z_STREAM_END || z.total_out != m->size) return fail("the archive's entry " + m->name + " is damaged");
    } else {
        return fail("the archive uses a compression method this reader does not know");
    }
    m_unpacked += out.size();
    return out;
}

}  // namespace brek::document
