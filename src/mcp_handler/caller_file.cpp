#include "mcp_handler/caller_file.h"

#include "mcp_handler/context.h"

#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"
#include "node_client/mesh_machine.h"
#include "path_check/path_check.h"
#include "tmux/remote_files.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace brek::mcp_handler {

namespace fs = std::filesystem;

std::pair<uint64_t, std::string> preview_limit(const fs::path& path) {
    std::string ext = path.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    ext = text::ascii_lower(ext);
    for (std::string_view media : {"mp3", "m4a", "wav", "aac", "aif", "caf", "aiff", "flac", "mp4", "mov", "m4v"})
        if (ext == media) return {2'147'483'648ull, "2 GB"};
    return {26'214'400ull, "25 MB"};
}

Result<void> ensure_previewable_file(const fs::path& local, std::string_view named) {
    struct stat st{};
    if (::stat(local.c_str(), &st) != 0)
        return fail(fmt::format("could not inspect '{}': {}", named, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("cannot preview '{}': not a regular file", named));
    const auto [limit, label] = preview_limit(fs::path(std::string(named)));
    if (uint64_t(st.st_size) > limit)
        return fail(fmt::format("cannot preview '{}': {} bytes exceeds the {} limit", named, st.st_size, label));
    return {};
}

namespace preview_temp_path {
std::string safe_component(std::string_view text) {
    std::string out;
    const std::u32string chars = text::to_utf32(text);
    for (char32_t c : chars) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        out.push_back(keep ? char(c) : '_');
    }
    return out.empty() ? "file" : out;
}
}  // namespace preview_temp_path

Result<fs::path> localize_caller_file(const nlohmann::json& arguments, const session_tools::Caller& caller,
                                      std::string_view path, std::string_view purpose) {
    // The machine the path is on. For a call another machine relayed, "local"
    // means the caller's machine, never this one.
    std::string machine;
    auto given = optional_machine(arguments, "machine_id");
    const bool given_local = given && (*given == "local" || *given == "host");
    if (given && !given_local) {
        machine = *given;
    } else if (caller.origin_machine && !text::trim(*caller.origin_machine).empty()) {
        machine = text::trim(*caller.origin_machine);
    } else if (given_local) {
        machine = "local";
    } else if (caller.session_id) {
        if (auto ref = machine::MachineRef::for_session(*caller.session_id)) machine = ref->id().str();
    }
    machine = text::trim(machine);
    if (machine.empty() || machine == "local" || machine == "host") {
        // A file here: only inside the readable area and outside credential stores.
        auto checked = path_check::existing(path);
        if (!checked) return fail(checked.error().message);
        BREK_TRY_VOID(ensure_previewable_file(*checked, path));
        return *checked;
    }
    auto remote = mesh::resolve_machine_for_mesh(machine);
    if (!remote) return fail(fmt::format("unknown machine '{}'", machine));
    const std::string named(path);
    // "~" is that machine's home, as it is this computer's for a path here;
    // no shell on the other side expands it, so it is spelled out first.
    std::string there = named;
    if (named == "~" || named.starts_with("~/")) {
        auto home = tmux::remote_home(*remote);
        if (!home) return fail(fmt::format("could not inspect '{}' on '{}': {}", named, machine, home.error().message));
        there = *home + named.substr(1);
    }
    auto size = tmux::remote_file_size(*remote, there);
    if (!size) return fail(fmt::format("could not inspect '{}' on '{}': {}", named, machine, size.error().message));
    const auto [limit, label] = preview_limit(fs::path(named));
    if (*size > limit)
        return fail(fmt::format("cannot preview '{}' on '{}': {} bytes exceeds the {} limit", named, machine, *size, label));
    std::string hashed = machine;
    hashed.push_back('\xff');
    hashed += named;
    hashed.push_back('\xff');
    const std::string last = fs::path(named).filename().native();
    const std::string name = fmt::format(
        "brek-{}-{}-{:016x}-{}", preview_temp_path::safe_component(purpose), preview_temp_path::safe_component(machine),
        text::siphash13(hashed),
        last.empty() || !text::is_valid_utf8(last) ? std::string("file") : preview_temp_path::safe_component(last));
    // Copies land in the private run-time folder, where nobody else can put a
    // link. Each fetch arrives under a name of its own and, once checked,
    // replaces the copy in one rename: a copy the application still shows is
    // never missing or half written, and a failed fetch leaves it as it was.
    auto dir = paths::runtime_dir();
    if (!dir) return fail(fmt::format("could not fetch '{}' from '{}': {}", named, machine, dir.error().message));
    const fs::path copy = *dir / name;
    std::random_device random;
    const fs::path arriving = copy.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random());
    const auto drop = [&] {
        std::error_code ec;
        fs::remove(arriving, ec);
    };
    if (auto pulled = tmux::scp_pull(*remote, there, arriving.string()); !pulled) {
        drop();
        return fail(fmt::format("could not fetch '{}' from '{}': {}", named, machine, pulled.error().message));
    }
    if (auto ok = ensure_previewable_file(arriving, named); !ok) {
        drop();
        return fail(ok.error().message);
    }
    if (::rename(arriving.c_str(), copy.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        drop();
        return fail(fmt::format("could not fetch '{}' from '{}': {}", named, machine, why));
    }
    return copy;
}

}  // namespace brek::mcp_handler
