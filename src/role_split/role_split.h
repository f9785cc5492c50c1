#pragma once
// Role documents kept in two layers: the built-in text that ships with the
// program and changes with every update, and the user's own lines in an
// overlay file the program never rewrites. The document agents read is
// generated from both; a document the user once edited by hand is split once,
// with a backup and a report, so none of the user's text is lost.

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::role_split {

struct RolePaths {
    std::filesystem::path generated;     // ~/.brek/<role>.md
    std::filesystem::path overlay_path;  // ~/.brek/user/roles/<role>.md
    std::filesystem::path report_path;   // ~/.brek/user/roles/<role>.split-report.md

    static RolePaths for_home(const std::filesystem::path& home, std::string_view role);
};

std::filesystem::path overlay_path(const std::filesystem::path& home, std::string_view role);
std::filesystem::path report_path(const std::filesystem::path& home, std::string_view role);
// The plain backup path of a role file: the path with ".before-split" appended.
std::filesystem::path backup_path(const std::filesystem::path& path);

struct NumberedLine {
    std::string text;
    size_t line = 0;  // 1-based, in the text the line came from
};

struct Split {
    std::vector<NumberedLine> missing;  // built-in lines the user's file changed or lacked
    std::vector<NumberedLine> extra;    // the user's own lines
    std::string overlay;                // `extra` grouped into blocks
    size_t kept = 0;                    // built-in lines the user's file still had
};

struct Migrated {
    Split split;
    std::filesystem::path backup;
    std::filesystem::path overlay_path;
    std::filesystem::path report_path;
};

// The folder of shipped defaults: share/BrekTerminal/defaults beside the
// running program's bin folder (the install prefix), when it is a folder.
std::optional<std::filesystem::path> bundle_defaults_dir();
// The file's text from the defaults folder when it can be read and is not
// blank; otherwise the fallback compiled into the program.
std::string bundled_default_in(const std::optional<std::filesystem::path>& dir, std::string_view file_name,
                               std::string_view fallback);
std::string bundled_default(std::string_view file_name, std::string_view fallback);

std::string generated_header(std::string_view role);
std::string overlay_header(std::string_view role);
std::string generated_file(std::string_view role, std::string_view text);
// Whether a file's text begins, after leading white space, with the generated marker.
bool is_generated(std::string_view text);

std::string overlay_body(std::string_view overlay_text);
std::string assemble(std::string_view default_text, const std::vector<std::string>& blocks,
                     const std::optional<std::string>& overlay_text);
std::string strip_managed_blocks(std::string_view text);
Split split(std::string_view user_text, std::string_view default_text);
std::string report_text(std::string_view role, const Split& split, const std::filesystem::path& backup,
                        const std::filesystem::path& overlay);

// Splits a hand-kept role file once; nothing when there was nothing to split.
Result<std::optional<Migrated>> migrate(std::string_view role, const RolePaths& paths, std::string_view default_text);
// True when the file was written, false when it already held exactly this.
// Refuses to replace a hand-kept file that has no identical backup.
Result<bool> write_generated(std::string_view role, const std::filesystem::path& path, std::string_view text);

}  // namespace brek::role_split
