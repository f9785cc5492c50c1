#include "path_check/path_check.h"

#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace brek::path_check {
namespace {

namespace fs = std::filesystem;

struct Canonical {
    fs::path path;
    int error = 0;  // errno of a failed resolution
};

Canonical resolve(const fs::path& p) {
    char real[PATH_MAX];
    if (!::realpath(p.c_str(), real)) return {{}, errno};
    return {fs::path(real), 0};
}

// True when `p` is `root` or lies below it, compared part by part.
bool within(const fs::path& p, const fs::path& root) {
    if (root.empty()) return false;
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

Result<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return fail("HOME is not set to an absolute folder; cannot resolve the path");
    return fs::path(home).lexically_normal();
}

// The raw text as an absolute path: "~" and "~/..." expanded, nothing resolved.
Result<fs::path> expand(std::string_view raw, std::optional<std::string_view> default_path) {
    std::string t = text::trim(raw);
    if (t.empty()) {
        if (!default_path) return fail("missing 'path'");
        t = text::trim(*default_path);
    }
    const fs::path home = BREK_TRY(home_folder());
    fs::path p;
    if (t == "~")
        p = home;
    else if (t.starts_with("~/"))
        p = home / t.substr(2);
    else
        p = t;
    if (!p.is_absolute()) return fail(fmt::format("path must be absolute (or start with ~): {}", t));
    return p;
}

// The folder itself and, when it resolves elsewhere, where it points.
void add_area(std::vector<fs::path>& areas, const fs::path& folder) {
    areas.push_back(folder.lexically_normal());
    if (auto c = resolve(folder); c.error == 0 && c.path != areas.back()) areas.push_back(c.path);
}

Result<fs::path> check(fs::path canonical, Access access) {
    const char* verb = access == Access::Read ? "read" : "write";
    const fs::path home = BREK_TRY(home_folder());
    std::vector<fs::path> areas;
    add_area(areas, home);
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/')
        if (auto c = resolve(tmp); c.error == 0) areas.push_back(c.path);
    // /Volumes is where another system mounts volumes; here they appear under
    // /media, /run/media and /mnt.
    for (const char* root : {"/tmp", "/private/tmp", "/Volumes", "/media", "/run/media", "/mnt"}) areas.push_back(root);
    bool inside = false;
    for (const auto& a : areas) inside = inside || within(canonical, a);
    if (!inside)
        return fail(fmt::format("{} is outside the readable area (home, $TMPDIR, /tmp, /media, /mnt)", canonical.string()));
    for (const auto& part : canonical)
        if (is_credential_name(part.native()))
            return fail(fmt::format("refusing to {} under '{}' (credential store)", verb, part.native()));
    // The desktop's keyrings and the browsers' profiles (saved passwords, cookies) are credential stores too.
    const std::vector<fs::path> parts(canonical.begin(), canonical.end());
    for (std::string_view store : {".local/share/keyrings", ".config/chromium", ".config/google-chrome", ".mozilla"}) {
        const fs::path s(store);
        const std::vector<fs::path> want(s.begin(), s.end());
        for (size_t i = 0; i + want.size() <= parts.size(); ++i)
            if (std::equal(want.begin(), want.end(), parts.begin() + long(i)))
                return fail(fmt::format("refusing to {} under '{}' (credential store)", verb, store));
    }
    // Brek's own state holds its keys, tokens and databases: no agent copies
    // them out or writes into them through a tool.
    std::vector<fs::path> own;
    add_area(own, paths::brek_home());
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        data = fs::path(xdg) / "BrekTerminal";
    else
        data = home / ".local" / "share" / "BrekTerminal";
    add_area(own, data);
    for (const auto& folder : own)
        if (within(canonical, folder))
            return fail(fmt::format("refusing to {} under {} (Brek's own state)", verb, folder.string()));
    return canonical;
}

}  // namespace

bool is_credential_name(std::string_view name) {
    for (std::string_view store : {".ssh", ".aws", ".kube", ".gnupg", "gcloud", "Keychains", ".password-store", ".env"})
        if (name == store) return true;
    return name.starts_with(".env.");
}

Result<fs::path> existing(std::string_view raw, std::optional<std::string_view> default_path, Access access) {
    const fs::path p = BREK_TRY(expand(raw, default_path));
    const Canonical c = resolve(p);
    if (c.error != 0) return fail(fmt::format("cannot open {}: {}", p.string(), std::strerror(c.error)));
    return check(c.path, access);
}

Result<fs::path> destination(std::string_view raw) {
    const fs::path p = BREK_TRY(expand(raw, std::nullopt));
    std::vector<fs::path> parts(p.begin(), p.end());
    // Drop a trailing empty part ("/a/b/" ends with one).
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (size_t keep = parts.size(); keep > 0; --keep) {
        fs::path head;
        for (size_t i = 0; i < keep; ++i) head /= parts[i];
        const Canonical c = resolve(head);
        if (c.error == ENOENT) continue;
        if (c.error != 0) return fail(fmt::format("cannot open {}: {}", head.string(), std::strerror(c.error)));
        fs::path out = c.path;
        for (size_t i = keep; i < parts.size(); ++i) {
            if (parts[i] == "." || parts[i] == "..")
                return fail(
                    fmt::format("cannot open {}: a path that does not exist yet may not hold . or ..", p.string()));
            out /= parts[i];
        }
        return check(out, Access::Write);
    }
    return fail(fmt::format("cannot open {}: {}", p.string(), std::strerror(ENOENT)));
}

}  // namespace brek::path_check
