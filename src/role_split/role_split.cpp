#include "role_split/role_split.h"

#include "base/paths.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unistd.h>

namespace brek::role_split {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGeneratedMarker = "<!-- brek:generated";
constexpr std::string_view kOverlayMarker = "<!-- brek:overlay";
constexpr int kLastNumberedBackup = 99;

struct BlockMarkers {
    std::string_view begin;
    std::string_view end;
};

// Sections the system itself writes into role documents; never the user's lines.
constexpr BlockMarkers kManagedBlocks[] = {
    {"<!-- brek:language:begin -->", "<!-- brek:language:end -->"},
    {"<!-- brek:mesh-trust:begin -->", "<!-- brek:mesh-trust:end -->"},
    {"<!-- brek:user-rules:begin -->", "<!-- brek:user-rules:end -->"},
    {"<!-- brek:add-rule:begin -->", "<!-- brek:add-rule:end -->"},
    {"<!-- brek:manager-reports:begin -->", "<!-- brek:manager-reports:end -->"},
    {"<!-- brek:brek-routing:begin -->", "<!-- brek:brek-routing:end -->"},
};

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

bool starts_after_space(std::string_view text, std::string_view marker) {
    return text::trim_unicode(text).starts_with(marker);
}

enum class FileState { Missing, Read, Failed };

struct FileRead {
    FileState state = FileState::Missing;
    std::string text;
    int err = 0;
};

FileRead read(const fs::path& path) {
    auto got = paths::read_file(path);
    if (got) return {FileState::Read, std::move(*got), 0};
    if (got.error() == ENOENT) return {FileState::Missing, {}, ENOENT};
    return {FileState::Failed, {}, got.error()};
}

Error read_error(const fs::path& path, int err) {
    return Error("cannot read " + path.string() + ": " + system_text(err));
}

fs::path numbered_backup(const fs::path& path, int n) {
    fs::path p = backup_path(path);
    p += "." + std::to_string(n);
    return p;
}

// The backup candidates in the order they are tried: the plain path, then .2 to .99.
std::vector<fs::path> backup_candidates(const fs::path& path) {
    std::vector<fs::path> out{backup_path(path)};
    for (int n = 2; n <= kLastNumberedBackup; ++n) out.push_back(numbered_backup(path, n));
    return out;
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) BREK_TRY_VOID(paths::create_folders(path.parent_path()));
    return paths::write_atomic(path, bytes);
}

}  // namespace

RolePaths RolePaths::for_home(const fs::path& home, std::string_view role) {
    RolePaths p;
    p.generated = home / ".brek" / (std::string(role) + ".md");
    p.overlay_path = role_split::overlay_path(home, role);
    p.report_path = role_split::report_path(home, role);
    return p;
}

fs::path overlay_path(const fs::path& home, std::string_view role) {
    return home / ".brek" / "user" / "roles" / (std::string(role) + ".md");
}

fs::path report_path(const fs::path& home, std::string_view role) {
    return home / ".brek" / "user" / "roles" / (std::string(role) + ".split-report.md");
}

fs::path backup_path(const fs::path& path) {
    fs::path p = path;
    p += ".before-split";
    return p;
}

std::optional<fs::path> bundle_defaults_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // bin/<program> under the install prefix; the shipped defaults sit in its share folder.
    const fs::path dir = exe.parent_path().parent_path() / "share" / "BrekTerminal" / "defaults";
    if (fs::is_directory(dir, ec)) return dir;
    return std::nullopt;
}

std::string bundled_default_in(const std::optional<fs::path>& dir, std::string_view file_name,
                               std::string_view fallback) {
    if (dir) {
        auto got = paths::read_file(*dir / file_name);
        if (got && !blank(*got)) return std::move(*got);
    }
    return std::string(fallback);
}

std::string bundled_default(std::string_view file_name, std::string_view fallback) {
    return bundled_default_in(bundle_defaults_dir(), file_name, fallback);
}

std::string generated_header(std::string_view role) {
    return std::string(kGeneratedMarker) + ": Brek writes this file from its built-in " + std::string(role) +
           " role and your own lines. Do not edit it; put your lines in ~/.brek/user/roles/" + std::string(role) +
           ".md -->";
}

std::string overlay_header(std::string_view role) {
    return std::string(kOverlayMarker) + ": your own lines for the " + std::string(role) +
           " role. Brek adds them after its built-in text and never rewrites this file. -->";
}

std::string generated_file(std::string_view role, std::string_view text) {
    return generated_header(role) + "\n\n" + std::string(text);
}

bool is_generated(std::string_view text) { return starts_after_space(text, kGeneratedMarker); }

std::string overlay_body(std::string_view overlay_text) {
    auto lines = text::lines(overlay_text);
    size_t first = 0;
    while (first < lines.size() && starts_after_space(lines[first], kOverlayMarker)) ++first;
    std::vector<std::string_view> rest(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    return std::string(text::trim_unicode(join(rest, "\n")));
}

std::string assemble(std::string_view default_text, const std::vector<std::string>& blocks,
                     const std::optional<std::string>& overlay_text) {
    std::string out(text::trim_end_unicode(default_text));
    for (const auto& block : blocks) {
        out += "\n\n";
        out += text::trim_end_unicode(block);
    }
    if (overlay_text) {
        const std::string body = overlay_body(*overlay_text);
        if (!body.empty()) {
            out += "\n\n";
            out += body;
        }
    }
    out += "\n";
    return out;
}

std::string strip_managed_blocks(std::string_view text) {
    const auto lines = text::lines(text);
    std::vector<std::string> trimmed;
    trimmed.reserve(lines.size());
    for (auto line : lines) trimmed.emplace_back(text::trim_unicode(line));

    std::vector<std::string_view> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        bool handled = false;
        for (const auto& block : kManagedBlocks) {
            if (trimmed[i] == block.begin) {
                size_t end = i + 1;
                while (end < lines.size() && trimmed[end] != block.end) ++end;
                if (end < lines.size()) {
                    i = end;  // the whole block, both marker lines included
                    handled = true;
                }
                break;
            }
            if (trimmed[i] == block.end) {
                handled = true;  // an end line on its own
                break;
            }
        }
        if (!handled) kept.push_back(lines[i]);
    }
    return join(kept, "\n");
}

Split split(std::string_view user_text, std::string_view default_text) {
    const std::string stripped = strip_managed_blocks(user_text);
    const auto u = text::lines(stripped);
    const auto d = text::lines(default_text);
    std::vector<std::string_view> uk, dk;  // comparison keys: trailing white space removed
    for (auto line : u) uk.push_back(text::trim_end_unicode(line));
    for (auto line : d) dk.push_back(text::trim_end_unicode(line));

    const size_t n = d.size(), m = u.size();
    // table[i][j]: longest common subsequence of d[i..] and u[j..].
    std::vector<uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            at(i, j) = dk[i] == uk[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

    std::vector<bool> d_matched(n, false), u_matched(m, false);
    size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (dk[i] == uk[j]) {
            d_matched[i++] = true;
            u_matched[j++] = true;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }

    Split out;
    for (size_t k = 0; k < n; ++k) {
        if (blank(d[k])) continue;
        if (d_matched[k])
            ++out.kept;
        else
            out.missing.push_back({std::string(d[k]), k + 1});
    }
    std::vector<size_t> extra_at;
    for (size_t k = 0; k < m; ++k) {
        if (u_matched[k] || blank(u[k])) continue;
        out.extra.push_back({std::string(u[k]), k + 1});
        extra_at.push_back(k);
    }

    std::vector<std::string> blocks;
    for (size_t e = 0; e < extra_at.size(); ++e) {
        bool joins = e > 0;
        if (joins)
            for (size_t k = extra_at[e - 1] + 1; k < extra_at[e]; ++k)
                if (!blank(u[k])) {
                    joins = false;
                    break;
                }
        if (!joins)
            blocks.emplace_back(u[extra_at[e]]);
        else
            blocks.back() += "\n" + std::string(u[extra_at[e]]);
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (b) out.overlay += "\n\n";
        out.overlay += blocks[b];
    }
    return out;
}

std::string report_text(std::string_view role, const Split& split, const fs::path& backup, const fs::path& overlay) {
    const std::string r(role);
    const std::string ov = "`" + overlay.string() + "`";
    std::string out;
    out += "# Your " + r + " role: what changed when Brek split it\n\n";
    out += "Brek now keeps its own " + r + " text in the app and adds your lines after it. Your old file is kept, "
           "unchanged, at `" + backup.string() + "`.\n\n";
    out += "- Default lines your file had unchanged: " + std::to_string(split.kept) + "\n";
    out += "- Default lines your file had changed or did not have: " + std::to_string(split.missing.size()) +
           " (Brek's current wording is used now)\n";
    out += "- Lines only in your file: " + std::to_string(split.extra.size()) + " (copied to " + ov + ")\n\n";
    out += "Read the two lists below. Edit " + ov + " to keep, change or remove your lines.\n";
    out += "\n## Default lines your file had changed or did not have\n\n";
    if (split.missing.empty()) out += "None.\n";
    for (const auto& l : split.missing)
        out += "- default line " + std::to_string(l.line) + ": " + std::string(text::trim_unicode(l.text)) + "\n";
    out += "\n## Lines only in your file (now in your layer)\n\n";
    if (split.extra.empty()) out += "None.\n";
    for (const auto& l : split.extra)
        out += "- your line " + std::to_string(l.line) + ": " + std::string(text::trim_unicode(l.text)) + "\n";
    return out;
}

Result<std::optional<Migrated>> migrate(std::string_view role, const RolePaths& paths, std::string_view default_text) {
    const FileRead original = read(paths.generated);
    if (original.state == FileState::Missing) return std::optional<Migrated>{};
    if (original.state == FileState::Failed) return std::unexpected(read_error(paths.generated, original.err));
    if (is_generated(original.text)) return std::optional<Migrated>{};

    std::optional<fs::path> backup;
    bool backup_exists = false;
    for (const auto& candidate : backup_candidates(paths.generated)) {
        const FileRead held = read(candidate);
        if (held.state == FileState::Missing || (held.state == FileState::Read && held.text == original.text)) {
            backup = candidate;
            backup_exists = held.state == FileState::Read;
            break;
        }
    }
    if (!backup) return fail("no free .before-split path");
    if (!backup_exists) BREK_TRY_VOID(write_whole(*backup, original.text));
    const FileRead check = read(*backup);
    if (check.state != FileState::Read) return std::unexpected(read_error(*backup, check.err));
    if (check.text != original.text) return fail("backup does not match the original");

    Migrated result;
    result.split = split(original.text, default_text);
    result.backup = *backup;
    result.overlay_path = paths.overlay_path;
    result.report_path = paths.report_path;

    BREK_TRY_VOID(paths::create_folders(paths.overlay_path.parent_path()));
    std::error_code ec;
    if (!fs::exists(paths.overlay_path, ec)) {
        std::string overlay = overlay_header(role) + "\n";
        if (!result.split.overlay.empty()) overlay += "\n" + result.split.overlay + "\n";
        BREK_TRY_VOID(write_whole(paths.overlay_path, overlay));
    }
    BREK_TRY_VOID(write_whole(paths.report_path, report_text(role, result.split, *backup, paths.overlay_path)));
    return std::optional<Migrated>(std::move(result));
}

Result<bool> write_generated(std::string_view role, const fs::path& path, std::string_view text) {
    const std::string content = generated_file(role, text);
    const FileRead present = read(path);
    if (present.state == FileState::Failed) return std::unexpected(read_error(path, present.err));
    if (present.state == FileState::Read) {
        if (present.text == content) return false;
        if (!is_generated(present.text)) {
            bool backed_up = false;
            for (const auto& candidate : backup_candidates(path)) {
                const FileRead held = read(candidate);
                if (held.state == FileState::Read && held.text == present.text) {
                    backed_up = true;
                    break;
                }
            }
            if (!backed_up) return fail("refusing to replace a hand-kept role file with no backup");
        }
    }
    BREK_TRY_VOID(write_whole(path, content));
    return true;
}

}  // namespace brek::role_split
