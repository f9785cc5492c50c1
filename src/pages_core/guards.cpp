#include "pages_core/guards.h"

#include "base/text.h"

#include <sys/stat.h>

#include <array>
#include <vector>

namespace fs = std::filesystem;

namespace brek::pages_core {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return text::utf8_lossy(bytes);
}

std::optional<std::string> normalize_rel(std::string_view rel) {
    if (rel.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> kept;
    for (auto part : segments(rel)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        if (!text::is_valid_utf8(part)) return std::nullopt;
        kept.push_back(part);
    }
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (auto part : kept) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::optional<fs::path> inside_folder(const fs::path& folder, std::string_view rel) {
    const auto norm = normalize_rel(rel);
    if (!norm) return std::nullopt;
    fs::path joined = folder;
    for (auto part : segments(*norm)) {
        if (part.starts_with('.') || part == "node_modules" || is_secret(part)) return std::nullopt;
        joined /= fs::path(std::string(part));
        struct stat st {};
        if (::lstat(joined.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    }
    std::error_code ec;
    const auto canon_folder = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const auto canon_file = fs::canonical(joined, ec);
    if (ec) return std::nullopt;
    auto f = canon_folder.begin();
    auto p = canon_file.begin();
    for (; f != canon_folder.end(); ++f, ++p)
        if (p == canon_file.end() || *f != *p) return std::nullopt;
    if (!regular_size(canon_file)) return std::nullopt;
    return joined;
}

std::optional<uint64_t> regular_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool is_secret(std::string_view path) {
    static constexpr std::array<std::string_view, 9> folders{
        ".ssh", ".aws", ".kube", ".gnupg", "gcloud", "Keychains", "Passwords", ".private_keys", ".password-store"};
    const auto parts = segments(path);
    for (auto part : parts)
        for (auto f : folders)
            if (part == f) return true;
    const std::string last = text::ascii_lower(parts.back());
    if (last.empty()) return false;
    return last == ".env" || last.starts_with(".env.") || last.starts_with("id_rsa") || last.starts_with("id_ed25519") ||
           last.ends_with(".pem") || last.ends_with(".p12") || last.ends_with(".keychain-db");
}

std::string ext(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const std::string_view e = std::string_view(name).substr(dot + 1);
    if (!text::is_valid_utf8(e)) return {};
    return text::ascii_lower(e);
}

}  // namespace brek::pages_core
