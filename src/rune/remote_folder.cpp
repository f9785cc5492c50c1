#include "rune/remote_folder.h"

#include "base/log.h"
#include "base/text.h"
#include "embed/embed.h"
#include "node_client/node_client.h"
#include "process.h"
#include "rune/indexing.h"
#include "rune/source_files.h"
#include "tmux/machine.h"
#include "tmux/ssh.h"

#include <cstdlib>
#include <filesystem>

namespace brek::rune {
namespace {

constexpr const char* kTarget = "brek_core::rune";
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr uint64_t kFetchLimit = 64ull * 1024 * 1024;
constexpr uint64_t kUnpackOutputLimit = 64 * 1024;

// The snapshot folder; removed with everything in it on every way out.
class Snapshot {
public:
    static Result<Snapshot> create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/brek-rune-XXXXXX";
        if (!::mkdtemp(templ.data())) return fail(std::error_code(errno, std::generic_category()).message());
        return Snapshot(templ);
    }
    Snapshot(Snapshot&& o) noexcept : m_path(std::exchange(o.m_path, {})) {}
    Snapshot(const Snapshot&) = delete;
    ~Snapshot() {
        if (m_path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    explicit Snapshot(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

Result<void> fetch_and_unpack(const remote_machine::RemoteMachine& machine, const std::string& path,
                              const Snapshot& snapshot) {
    const std::string inner = "cd " + tmux::shell_escape(path) + " && /usr/bin/python3 -c " +
                              tmux::shell_escape(selection_program()) + " . " + tmux::shell_escape(selection_policy()) +
                              " | COPYFILE_DISABLE=1 tar czf - --null -T -";
    const std::string command = "/bin/bash -o pipefail -c " + tmux::shell_escape(inner);
    log::info(kTarget, "rune: fetching sources from {}@{} ...", machine.user, machine.host);
    const auto deadline = process::Deadline::after(kDeadline);

    std::optional<process::Command> fetch;
    if (auto routed = node_client::stream_command_if_enabled(machine, command, false)) {
        if (!*routed) return fail(routed->error().message);
        fetch = std::move(**routed);
    } else {
        process::Command ssh("/usr/bin/ssh");
        ssh.add_args(tmux::ssh_base_args(machine));
        ssh.add_args({machine.user + "@" +
                          tmux::resolve_best_host_before(machine, process::Deadline::after(std::chrono::seconds(3))),
                      command});
        fetch = std::move(ssh);
    }
    auto fetched = process::run(*fetch, "", deadline, kFetchLimit);
    if (!fetched) return fail(fetched.error().text());
    if (!fetched->success()) return fail("source fetch failed: " + text::utf8_lossy(fetched->stderr_bytes));

    process::Command unpack{std::string(kPython)};
    unpack.add_args({"-c", unpack_program(), snapshot.path()});
    auto unpacked = process::run(unpack, fetched->stdout_bytes, deadline, kUnpackOutputLimit);
    if (!unpacked) return fail(unpacked.error().text());
    if (!unpacked->success()) return fail(text::utf8_lossy(unpacked->stderr_bytes));
    return {};
}

}  // namespace

std::string remote_record_path(const remote_machine::RemoteMachine& machine, const std::string& path) {
    const size_t start = path.find_first_not_of('/');
    return "ssh://" + machine.machine_id.value_or("remote") + "/" +
           (start == std::string::npos ? std::string() : path.substr(start));
}

int32_t index_remote_folder(const remote_machine::RemoteMachine& machine, const std::string& path,
                            const std::string& project) {
    if (!embed::is_ready()) {
        log::warn(kTarget, "rune: embed engine not initialized");
        return -1;
    }
    if (folder_index_status().load(std::memory_order_acquire) == uint8_t(FolderState::Indexing)) {
        log::info(kTarget, "rune: background index already in progress");
        return -2;
    }
    const std::string record = remote_record_path(machine, path);
    start_background_index(path, project,
                           [machine, path, project, record] { return index_remote_inner(machine, path, project, record); });
    return 0;
}

int32_t index_remote_inner(const remote_machine::RemoteMachine& machine, const std::string& path,
                           const std::string& project, const std::string& record_path) {
    auto snapshot = Snapshot::create();
    if (!snapshot) {
        log::error(kTarget, "rune: private snapshot directory: {}", snapshot.error().message);
        return -1;
    }
    if (auto r = fetch_and_unpack(machine, path, *snapshot); !r) {
        log::error(kTarget, "rune: bounded source snapshot failed: {}", r.error().message);
        return -1;
    }
    return index_folder_inner(snapshot->path(), project, record_path);
}

const std::string& unpack_program() {
    static const std::string program = R"PY(
import gzip, os, stat, sys, tarfile

MAX_ENTRIES = 20000
MAX_NAME = 4096
MAX_FILE = 16 * 1024 * 1024
MAX_TOTAL = 256 * 1024 * 1024
PIECE = 65536


class Rejected(Exception):
    pass


class Counted:
    """The decompressed stream, refusing to yield more than MAX_TOTAL bytes."""

    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def read(self, n=-1):
        data = self.raw.read(n if n is not None and n >= 0 else PIECE * 16)
        self.count += len(data)
        if self.count > MAX_TOTAL:
            raise Rejected("decompressed snapshot exceeds size limit")
        return data


def check_destination(dest):
    try:
        st = os.lstat(dest)
    except OSError:
        st = None
    if (st is None or not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid()
            or st.st_mode & 0o077 or os.listdir(dest)):
        raise Rejected("snapshot destination must be a private, owned, empty real directory")


def safe_parts(name):
    if (not name or len(name.encode("utf-8", "surrogateescape")) > MAX_NAME
            or name.startswith("/")):
        raise Rejected("unsafe snapshot path/count")
    parts = [p for p in name.split("/") if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts):
        raise Rejected("unsafe snapshot path/count")
    return parts


def write_entry(dest_fd, parts, source, size):
    dir_fd = os.dup(dest_fd)
    try:
        for part in parts[:-1]:
            try:
                os.mkdir(part, 0o700, dir_fd=dir_fd)
            except FileExistsError:
                pass
            nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)
            os.close(dir_fd)
            dir_fd = nxt
        fd = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=dir_fd)
        with os.fdopen(fd, "wb") as out:
            left = size
            while left > 0:
                chunk = source.read(min(PIECE, left))
                if not chunk:
                    raise Rejected("truncated snapshot file")
                out.write(chunk)
                left -= len(chunk)
    finally:
        os.close(dir_fd)


def main():
    dest = sys.argv[1]
    check_destination(dest)
    stream = Counted(gzip.GzipFile(fileobj=sys.stdin.buffer, mode="rb"))
    dest_fd = os.open(dest, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    seen = set()
    total = 0
    try:
        with tarfile.open(fileobj=stream, mode="r|") as tar:
            number = 0
            for entry in tar:
                number += 1
                if number > MAX_ENTRIES:
                    raise Rejected("unsafe snapshot path/count")
                parts = safe_parts(entry.name)
                total += max(entry.size, 0)
                if (not entry.isreg() or entry.issparse() or entry.size < 0 or entry.size > MAX_FILE
                        or total > MAX_TOTAL):
                    raise Rejected("snapshot must contain bounded regular files only")
                key = "/".join(parts)
                if key in seen:
                    raise Rejected("duplicate snapshot path")
                seen.add(key)
                source = tar.extractfile(entry)
                if source is None:
                    raise Rejected("snapshot must contain bounded regular files only")
                write_entry(dest_fd, parts, source, entry.size)
        while stream.read(PIECE * 16):
            pass
    finally:
        os.close(dest_fd)


try:
    main()
except Rejected as e:
    sys.stderr.write("source snapshot rejected: %s\n" % e)
    sys.exit(1)
except (OSError, EOFError, tarfile.TarError, ValueError) as e:
    sys.stderr.write("source snapshot rejected: %s\n" % e)
    sys.exit(1)
)PY";
    return program;
}

}  // namespace brek::rune
