#include "supervisor/transfers.h"

#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "ipc/wire.h"
#include "supervisor/helpers.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace transfers {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool unchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

// Reads one block, waiting out a descriptor opened non-blocking.
ssize_t read_block(int fd, char* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}


}  // namespace

Result<void> check(process::Deadline deadline, const std::atomic<bool>& cancel) {
    if (cancel.load(std::memory_order_acquire)) return fail("transfer cancelled");
    if (deadline.expired()) return fail("transfer deadline exceeded");
    return {};
}

Result<std::string> random_name() {
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(system_text(errno));
    char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd.get(), bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? system_text(errno) : "short read from /dev/urandom");
        got += static_cast<size_t>(n);
    }
    return ".brek-transfer-" + digest::hex(std::string_view(bytes, sizeof bytes));
}

Result<Stage> Stage::create(const fs::path& base) {
    const std::string name = BREK_TRY(random_name());
    Stage stage;
    stage.dir = base / name;
    if (::mkdir(stage.dir.c_str(), 0700) != 0) {
        stage.m_owned = false;
        return fail(system_text(errno));
    }
    stage.payload = stage.dir / "payload";
    return stage;
}

Stage::Stage(Stage&& other) noexcept : dir(std::move(other.dir)), payload(std::move(other.payload)), m_owned(other.m_owned) {
    other.m_owned = false;
}

Stage::~Stage() {
    if (!m_owned) return;
    ::unlink(payload.c_str());
    ::rmdir(dir.c_str());
}

std::string batch_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Result<int> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(system_text(errno));
    return fd;
}

Result<struct ::stat> file_metadata(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(system_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return fail("transfer supports regular files up to 1 GiB");
    return st;
}

namespace {

// Feeds a file to `sink` block by block until its end, checking the deadline
// and cancellation before each block; more than `limit` bytes fail with `too_large`.
// Gives the number of bytes read.
template <typename Sink>
Result<uint64_t> read_blocks(int fd, uint64_t limit, std::string_view too_large, process::Deadline deadline,
                             const std::atomic<bool>& cancel, Sink&& sink) {
    uint64_t total = 0;
    std::string buf(kBlock, '\0');
    for (;;) {
        BREK_TRY_VOID(check(deadline, cancel));
        const ssize_t n = read_block(fd, buf.data(), buf.size());
        if (n < 0) return fail(system_text(errno));
        if (n == 0) return total;
        total += static_cast<uint64_t>(n);
        if (total > limit) return fail(std::string(too_large));
        BREK_TRY_VOID(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
}

}  // namespace

Result<Snapshot> snapshot_limited(const fs::path& source, const Stage& stage, uint64_t budget,
                                  process::Deadline deadline, const std::atomic<bool>& cancel) {
    UniqueFd in(BREK_TRY(read_file(source)));
    const struct stat before = BREK_TRY(file_metadata(in.get()));
    if (static_cast<uint64_t>(before.st_size) > budget) return fail("file exceeds staging budget");
    UniqueFd out(::open(stage.payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(system_text(errno));
    digest::Sha256Stream hash;
    const uint64_t total = BREK_TRY(read_blocks(in.get(), budget, "file exceeds staging budget", deadline, cancel,
                                                [&](std::string_view block) -> Result<void> {
                                                    if (!write_all(out.get(), block))
                                                        return fail(system_text(errno));
                                                    hash.update(block);
                                                    return {};
                                                }));
    const struct stat after = BREK_TRY(file_metadata(in.get()));
    if (!unchanged(before, after) || total != static_cast<uint64_t>(before.st_size))
        return fail("source changed while staging; destination not replaced");
    if (::fsync(out.get()) != 0) return fail(system_text(errno));
    return Snapshot{hash.finish_hex(), static_cast<uint64_t>(before.st_size), static_cast<uint32_t>(before.st_mode & 0777)};
}

Result<Snapshot> snapshot(const fs::path& source, const Stage& stage, process::Deadline deadline,
                          const std::atomic<bool>& cancel) {
    return snapshot_limited(source, stage, kMaxFileBytes, deadline, cancel);
}

Result<LocalDigest> digest_file(const fs::path& path, process::Deadline deadline, const std::atomic<bool>& cancel) {
    UniqueFd in(BREK_TRY(read_file(path)));
    const struct stat before = BREK_TRY(file_metadata(in.get()));
    digest::Sha256Stream hash;
    const uint64_t total = BREK_TRY(read_blocks(in.get(), kMaxFileBytes, "transfer file exceeds 1 GiB", deadline, cancel,
                                                [&](std::string_view block) -> Result<void> {
                                                    hash.update(block);
                                                    return {};
                                                }));
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) return fail(system_text(errno));
    if (!unchanged(before, after) || total != static_cast<uint64_t>(before.st_size))
        return fail("transfer file changed while reading");
    return LocalDigest{static_cast<uint64_t>(before.st_size), hash.finish_hex()};
}

std::string remote_path_script(std::string_view remote_path) {
    std::string_view p = remote_path;
    if (p.size() > 1 && p.starts_with("~/")) p.remove_prefix(2);
    return "p=" + quote_argv({std::string(p)}) + "; case \"$p\" in /*) ;; *) p=\"$HOME/$p\" ;; esac; ";
}

}  // namespace transfers

// ---- supervisor operations -------------------------------------------------

Result<process::Output> Supervisor::transfer_command(process::Command command, std::string_view input,
                                                     process::Deadline deadline, const std::atomic<bool>& cancel) {
    auto wrapped = BREK_TRY(parent_guard::wrap(guard_executable(), std::move(command)));
    // No child of a transfer may write a file above 1 GiB. The runner starts
    // children with posix_spawn (no step between fork and exec), so the limit
    // is set by util-linux's prlimit, which then execs the command in place.
    process::Command limited("/usr/bin/prlimit");
    limited.add_args({"--fsize=" + std::to_string(transfers::kMaxFileBytes) + ":" +
                          std::to_string(transfers::kMaxFileBytes),
                      "--", wrapped.command.program});
    limited.add_args(wrapped.command.args);
    limited.env_set = wrapped.command.env_set;
    limited.env_remove = wrapped.command.env_remove;
    limited.env_clear = wrapped.command.env_clear;
    limited.cwd = wrapped.command.cwd;
    limited.inherit_fds = wrapped.command.inherit_fds;
    auto out = process::run_cancellable(limited, input, deadline, transfers::kOutputLimit, cancel);
    wrapped.pair.reset();
    if (!out) return fail(out.error().text());
    if (!out->success()) {
        const auto code = out->exit_code();
        return fail("transfer subprocess exit " + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) +
                    ": " + text::trim(text::utf8_lossy(out->stderr_bytes)));
    }
    return std::move(*out);
}

Result<std::string> Supervisor::transfer_shell(const ConnectionPlan& plan, std::string_view script,
                                               process::Deadline deadline, const std::atomic<bool>& cancel) {
    process::Command cmd(m_ssh_program);
    cmd.add_args(plan.ssh_args);
    cmd.arg(quote_argv({"/bin/sh", "-c", std::string(script)}));
    auto out = BREK_TRY(transfer_command(std::move(cmd), "", deadline, cancel));
    if (!text::is_valid_utf8(out.stdout_bytes)) return fail("non-UTF8 transfer response");
    return std::move(out.stdout_bytes);
}

Result<std::string> Supervisor::transfer_hash(const ConnectionPlan& plan, std::string_view path,
                                              process::Deadline deadline, const std::atomic<bool>& cancel) {
    const std::string script =
        "p=" + quote_argv({std::string(path)}) + "; test -f \"$p\" || exit 65; n=$(wc -c < \"$p\") || exit 65; test \"$n\" -le " +
        std::to_string(transfers::kMaxFileBytes) +
        " || exit 65; if command -v sha256sum >/dev/null 2>&1; then sha256sum < \"$p\"; elif command -v shasum >/dev/null "
        "2>&1; then shasum -a 256 < \"$p\"; else exit 69; fi";
    const std::string out = BREK_TRY(transfer_shell(plan, script, deadline, cancel));
    size_t i = 0;
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (j == i) return fail("missing remote digest");
    std::string word = out.substr(i, j - i);
    if (word.size() != 64) return fail("invalid remote digest");
    for (auto& c : word) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("invalid remote digest");
    }
    return word;
}

Result<void> Supervisor::sftp(const ConnectionPlan& plan, std::string_view batch, process::Deadline deadline,
                              const std::atomic<bool>& cancel) {
    process::Command cmd("/usr/bin/sftp");
    cmd.add_args({"-b", "-", "-R", "8", "-B", "32768"});
    const auto& args = plan.ssh_args;
    size_t i = 0;
    while (args.size() >= 2 && i + 1 < args.size()) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        if (opt == "-p") {
            cmd.add_args({"-P", value});
        } else if (opt == "-S") {
            if (!plan.control_path) return fail("missing SFTP control path");
            cmd.add_args({"-o", "ControlPath=" + ssh_option_path(*plan.control_path)});
        } else if (opt == "-o" || opt == "-F" || opt == "-i") {
            cmd.add_args({opt, value});
        } else {
            return fail("unsupported supervised SFTP option");
        }
        i += 2;
    }
    if (!plan.endpoint) return fail("missing SFTP endpoint");
    if (args.empty()) return fail("missing SFTP target");
    std::string target = args.back();
    const std::string& host = plan.endpoint->host;
    if (host.find(':') != std::string::npos) {
        const std::string suffix = "@" + host;
        if (target.size() < suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
            return fail("invalid SFTP target");
        target = target.substr(0, target.size() - suffix.size()) + "@[" + host + "]";
    }
    cmd.arg(target);
    BREK_TRY(transfer_command(std::move(cmd), batch, deadline, cancel));
    return {};
}

Result<json> Supervisor::transfer(std::string_view id, const transfers::TransferSpec& spec,
                                  const std::optional<std::string>& expected_revision, process::Deadline deadline,
                                  const std::atomic<bool>& cancel) {
    using namespace transfers;
    BREK_TRY_VOID(spec.validate());
    BREK_TRY_VOID(check(deadline, cancel));
    auto registered = BREK_TRY(machine(id));
    if (expected_revision && *expected_revision != registered->revision)
        return fail("transfer configuration changed before dispatch");
    if (registered->config.local) return fail("supervised transfer requires an SSH machine");
    // A connection of its own: never the shared master, ended with this call.
    auto own = std::make_shared<Machine>(registered->config);
    auto master = BREK_TRY(ensure_checked(own, deadline, cancel, false));
    if (!master) return fail("missing transfer connection");
    BREK_TRY_VOID(refresh_source());
    auto current = BREK_TRY(configuration(id));
    if (MachineConfig::revision(current) != own->revision) return fail("transfer configuration changed during connection");
    const ConnectionPlan& plan = master->plan;

    const std::string resolved =
        BREK_TRY(transfer_shell(plan, remote_path_script(spec.remote_path) + "printf '%s' \"$p\"", deadline, cancel));
    if (resolved.empty() || resolved[0] != '/' || has_control(resolved)) return fail("invalid resolved remote file path");

    if (spec.direction == TransferDirection::download) {
        const std::string remote_digest = BREK_TRY(transfer_hash(plan, resolved, deadline, cancel));
        fs::path local(spec.local_path);
        fs::path parent = local.parent_path();
        if (parent.empty()) return fail("missing local parent");
        if (spec.create_parents) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return fail(ec.message());
        }
        // The destination is the file name inside the real folder it names.
        char real[PATH_MAX];
        if (!::realpath(parent.c_str(), real)) return fail(system_text(errno));
        parent = real;
        const fs::path destination = parent / local.filename();
        auto stage = BREK_TRY(Stage::create(parent));
        if (!text::is_valid_utf8(stage.payload.string())) return fail("invalid staging path");
        BREK_TRY_VOID(sftp(plan, "get -f " + batch_path(resolved) + " " + batch_path(stage.payload.string()) + "\n",
                           deadline, cancel));
        auto local_digest = BREK_TRY(digest_file(stage.payload, deadline, cancel));
        if (local_digest.sha256 != remote_digest) return fail("download digest mismatch; destination not replaced");
        BREK_TRY_VOID(check(deadline, cancel));
        if (::rename(stage.payload.c_str(), destination.c_str()) != 0)
            return fail(system_text(errno) + "; destination not replaced");
        if (const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.open()) ::fsync(dir.get());
        json out = json::object();
        out["bytes"] = local_digest.size;
        out["committed"] = true;
        out["path"] = spec.local_path;
        out["power_loss_durable"] = false;
        out["sha256"] = local_digest.sha256;
        return out;
    }

    const fs::path transfers_dir = m_state_dir / "transfers";
    BREK_TRY_VOID(brek::paths::private_directory(transfers_dir));
    auto stage = BREK_TRY(Stage::create(transfers_dir));
    const auto snap = BREK_TRY(snapshot_limited(spec.local_path, stage, kMaxFileBytes, deadline, cancel));
    const size_t slash = resolved.rfind('/');
    const std::string remote_parent = slash == 0 ? "/" : resolved.substr(0, slash);
    if (slash == std::string::npos || remote_parent.empty()) return fail("missing remote parent");
    if (!text::is_valid_utf8(remote_parent)) return fail("invalid remote parent");
    const std::string name = BREK_TRY(random_name());
    const std::string remote_stage = (remote_parent == "/" ? "" : remote_parent) + "/" + name;
    const std::string remote_payload = remote_stage + "/payload";
    std::string mk = "umask 077; ";
    if (spec.create_parents) mk += "mkdir -p " + quote_argv({remote_parent}) + " && ";
    mk += "mkdir " + quote_argv({remote_stage});
    BREK_TRY(transfer_shell(plan, mk, deadline, cancel));

    bool attempted = false;
    auto main_steps = [&]() -> Result<json> {
        if (!text::is_valid_utf8(stage.payload.string())) return fail("invalid staging path");
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", snap.mode);
        BREK_TRY_VOID(sftp(plan,
                           "put -f " + batch_path(stage.payload.string()) + " " + batch_path(remote_payload) + "\nchmod " +
                               mode + " " + batch_path(remote_payload) + "\n",
                           deadline, cancel));
        const std::string staged = BREK_TRY(transfer_hash(plan, remote_payload, deadline, cancel));
        if (staged != snap.sha256) return fail("staged upload digest mismatch");
        BREK_TRY_VOID(check(deadline, cancel));
        attempted = true;
        BREK_TRY_VOID(sftp(plan, "rename " + batch_path(remote_payload) + " " + batch_path(resolved) + "\n", deadline, cancel));
        json out = json::object();
        out["bytes"] = snap.size;
        out["committed"] = true;
        out["path"] = resolved;
        out["power_loss_durable"] = false;
        out["sha256"] = snap.sha256;
        return out;
    };
    auto result = main_steps();
    (void)sftp(plan, "-rm " + batch_path(remote_payload) + "\n-rmdir " + batch_path(remote_stage) + "\n", deadline, cancel);
    if (!result)
        return fail(result.error().message + "; " +
                    (attempted ? "replacement outcome uncertain; do not replay" : "destination not replaced") +
                    "; staging path " + remote_stage);
    return result;
}

}  // namespace brek::supervisor
