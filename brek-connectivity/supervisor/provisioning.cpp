#include "supervisor/provisioning.h"

#include "base/fd.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string octal(uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode);
    return buf;
}

}  // namespace

namespace provisioning {

std::string manifest_bytes(std::string_view os, std::string_view arch, const std::vector<ManifestFile>& files) {
    std::string out = "{\"format\":1,\"os\":";
    brek::json::append_string(out, os);
    out += ",\"arch\":";
    brek::json::append_string(out, arch);
    out += ",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"name\":";
        brek::json::append_string(out, files[i].name);
        out += ",\"sha256\":";
        brek::json::append_string(out, files[i].sha256);
        out += ",\"bytes\":" + std::to_string(files[i].bytes) + ",\"mode\":" + std::to_string(files[i].mode) + "}";
    }
    out += "]}";
    return out;
}

std::string owner_string(std::string_view node_id) { return "brek-tmux-store-v1 " + digest::sha256_hex(node_id); }

std::string launcher(std::string_view version_dir) {
    return std::string("#!/bin/sh\n") + std::string(kMarker) +
           "\nTERMINFO_DIRS=\"${TERMINFO_DIRS:+$TERMINFO_DIRS:}/usr/share/terminfo:/usr/share/lib/terminfo:/lib/"
           "terminfo:/etc/terminfo\"; export TERMINFO_DIRS\nexec " +
           quote_argv({std::string(version_dir) + "/tmux"}) + " \"$@\"\n";
}

Result<transfers::Stage> text_stage(const fs::path& folder, std::string_view bytes) {
    auto stage = BREK_TRY(transfers::Stage::create(folder));
    UniqueFd fd(::open(stage.payload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.open()) return fail(system_text(errno));
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return fail(system_text(errno));
    return stage;
}

}  // namespace provisioning

Result<json> Supervisor::provision_tmux(std::string_view id, std::string_view node_id, const TmuxProvision& provision,
                                        std::string_view expected_revision, process::Deadline deadline,
                                        const std::atomic<bool>& cancel) {
    using transfers::batch_path;
    BREK_TRY_VOID(provision.validate());
    BREK_TRY_VOID(transfers::check(deadline, cancel));
    auto lock_object = BREK_TRY(tmux_capability::scoped_lock(m_tmux_provision_locks, id));
    auto held = BREK_TRY(bounded_lock(*lock_object, deadline, cancel));
    auto m = BREK_TRY(machine(id));
    if (m->config.local || m->revision != expected_revision) return fail("tmux provisioning target or revision mismatch");
    auto own = std::make_shared<Machine>(m->config);
    auto master = BREK_TRY(ensure_checked(own, deadline, cancel, false));
    if (!master) return fail("missing provisioning connection");
    BREK_TRY_VOID(refresh_source());
    auto current = BREK_TRY(configuration(id));
    if (MachineConfig::revision(current) != expected_revision)
        return fail("configuration changed during provisioning connection");
    const ConnectionPlan& plan = master->plan;
    auto run = [&](const std::string& script) { return transfer_shell(plan, script, deadline, cancel); };

    const std::string platform = BREK_TRY(run("printf '%s/%s' \"$(uname -s)\" \"$(uname -m)\""));
    if (platform != provision.os + "/" + provision.arch) return fail("bundle does not match the verified peer platform");
    const std::string root = BREK_TRY(run(transfers::remote_path_script(provision.install_root) + "printf '%s' \"$p\""));
    if (root.empty() || root[0] != '/' || text::has_control_char(root)) return fail("invalid resolved installation root");
    const fs::path local_dir = m_state_dir / "transfers";
    BREK_TRY_VOID(brek::paths::private_directory(local_dir));

    std::vector<ArtifactFile> files = provision.files;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<transfers::Stage> stages;
    std::vector<provisioning::ManifestFile> manifest;
    uint64_t total = 0;
    for (const auto& f : files) {
        stages.push_back(BREK_TRY(transfers::Stage::create(local_dir)));
        const auto snap =
            BREK_TRY(transfers::snapshot_limited(f.local_path, stages.back(), provisioning::kBundleBudget - total, deadline, cancel));
        total += snap.size;
        if (total > provisioning::kBundleBudget) return fail("tmux bundle exceeds 128 MiB");
        if (f.name == "tmux" && (snap.mode & 0111) == 0) return fail("tmux artifact is not executable");
        manifest.push_back({f.name, snap.sha256, snap.size, snap.mode & 0555});
    }
    const std::string manifest_text = provisioning::manifest_bytes(provision.os, provision.arch, manifest);
    const std::string digest = digest::sha256_hex(manifest_text);
    const std::string owner = provisioning::owner_string(node_id);

    BREK_TRY(run("r=" + quote_argv({root}) + "; o=" + quote_argv({owner}) +
                 "; umask 077; if test ! -e \"$r\" && test ! -L \"$r\"; then mkdir -p \"${r%/*}\" && mkdir \"$r\" && printf "
                 "'%s' \"$o\" > \"$r/.owner\" || exit 73; fi; test -d \"$r\" && test ! -L \"$r\" && test -f \"$r/.owner\" && "
                 "test ! -L \"$r/.owner\" && test \"$(cat \"$r/.owner\")\" = \"$o\" || exit 73; for d in versions staging "
                 "bin; do test ! -L \"$r/$d\" && mkdir -p \"$r/$d\" || exit 73; done"));

    const std::string version_dir = root + "/versions/" + digest;
    const std::string launcher_path = root + "/bin/tmux";
    const std::string launcher_text = provisioning::launcher(version_dir);
    const std::string launcher_digest = digest::sha256_hex(launcher_text);
    const std::string staging = root + "/staging/" + BREK_TRY(transfers::random_name());
    BREK_TRY(run("umask 077; mkdir " + quote_argv({staging})));
    auto manifest_stage = BREK_TRY(provisioning::text_stage(local_dir, manifest_text));
    auto launcher_stage = BREK_TRY(provisioning::text_stage(local_dir, launcher_text));

    bool activation_started = false;
    std::string version;
    auto version_probe = [&](const std::string& folder) -> Result<std::string> {
        const std::string out = BREK_TRY(run(quote_argv({folder + "/tmux", "-V"})));
        const std::string v = text::trim(out);
        if (v.size() < 5 || v.size() > 128 || !v.starts_with("tmux ") || text::has_control_char(v))
            return fail("staged tmux version probe failed");
        return v;
    };
    auto install = [&]() -> Result<json> {
        const std::string presence = BREK_TRY(run("p=" + quote_argv({version_dir}) +
                                                  "; if test -e \"$p\" || test -L \"$p\"; then printf present; else printf absent; fi"));
        if (presence != "absent" && presence != "present") return fail("invalid remote version presence response");
        const bool fresh = presence == "absent";
        std::string folder = version_dir;
        if (fresh) {
            std::string batch;
            for (size_t i = 0; i < manifest.size(); ++i) {
                if (!text::is_valid_utf8(stages[i].payload.string())) return fail("invalid staging path");
                const std::string target = batch_path(staging + "/" + manifest[i].name);
                batch += "put -f " + batch_path(stages[i].payload.string()) + " " + target + "\nchmod " +
                         octal(manifest[i].mode) + " " + target + "\n";
            }
            if (!text::is_valid_utf8(manifest_stage.payload.string())) return fail("invalid manifest path");
            const std::string target = batch_path(staging + "/.manifest.json");
            batch += "put -f " + batch_path(manifest_stage.payload.string()) + " " + target + "\nchmod 400 " + target + "\n";
            BREK_TRY_VOID(sftp(plan, batch, deadline, cancel));
            folder = staging;
        }
        BREK_TRY(run("d=" + quote_argv({folder}) + "; test -d \"$d\" && test ! -L \"$d\" || exit 73"));
        std::string expected = quote_argv({".manifest.json"});
        for (const auto& f : manifest) expected += "|" + quote_argv({f.name});
        BREK_TRY(run("d=" + quote_argv({folder}) +
                     "; for p in \"$d\"/* \"$d\"/.[!.]* \"$d\"/..?*; do test -e \"$p\" || test -L \"$p\" || continue; case "
                     "\"${p##*/}\" in " +
                     expected + ") test -f \"$p\" && test ! -L \"$p\" || exit 73;; *) exit 73;; esac; done"));
        if (BREK_TRY(transfer_hash(plan, folder + "/.manifest.json", deadline, cancel)) != digest)
            return fail("installed bundle manifest mismatch");
        for (const auto& f : manifest) {
            const std::string path = folder + "/" + f.name;
            BREK_TRY(run("test -f " + quote_argv({path}) + " && test ! -L " + quote_argv({path})));
            if (BREK_TRY(transfer_hash(plan, path, deadline, cancel)) != f.sha256) return fail("bundle file digest mismatch");
        }
        version = BREK_TRY(version_probe(folder));
        if (fresh) {
            BREK_TRY_VOID(transfers::check(deadline, cancel));
            BREK_TRY_VOID(sftp(plan, "rename " + batch_path(staging) + " " + batch_path(version_dir) + "\n", deadline, cancel));
            if (BREK_TRY(version_probe(version_dir)) != version) return fail("relocated tmux verification changed");
            BREK_TRY(run("chmod 500 " + quote_argv({version_dir})));
            BREK_TRY(run("umask 077; mkdir " + quote_argv({staging})));
        }
        const auto candidate_deadline = process::Deadline::after(std::min<std::chrono::steady_clock::duration>(deadline.remaining(), 3s));
        auto capability = BREK_TRY(probe_tmux_master(*master, TmuxProbe{version_dir + "/tmux", provision.socket_name},
                                                     candidate_deadline, cancel));
        if (!capability.ready)
            return fail("candidate tmux is not compatible/usable: " + capability.error.value_or(std::string()));
        if (!text::is_valid_utf8(launcher_stage.payload.string())) return fail("invalid launcher path");
        const std::string staged_launcher = staging + "/launcher";
        BREK_TRY_VOID(sftp(plan,
                           "put -f " + batch_path(launcher_stage.payload.string()) + " " + batch_path(staged_launcher) +
                               "\nchmod 500 " + batch_path(staged_launcher) + "\n",
                           deadline, cancel));
        if (BREK_TRY(transfer_hash(plan, staged_launcher, deadline, cancel)) != launcher_digest)
            return fail("launcher digest mismatch");
        BREK_TRY(run("p=" + quote_argv({launcher_path}) +
                     "; if test -e \"$p\" || test -L \"$p\"; then test -f \"$p\" && test ! -L \"$p\" && test \"$(sed -n '2p' "
                     "\"$p\")\" = " +
                     quote_argv({std::string(provisioning::kMarker)}) + " || exit 73; fi"));
        BREK_TRY_VOID(transfers::check(deadline, cancel));
        activation_started = true;
        BREK_TRY_VOID(sftp(plan, "rename " + batch_path(staged_launcher) + " " + batch_path(launcher_path) + "\n", deadline, cancel));
        json out = json::object();
        out["committed"] = true;
        out["executable"] = launcher_path;
        out["immutable_executable"] = version_dir + "/tmux";
        out["manifest"] = digest;
        out["power_loss_durable"] = false;
        out["version"] = version;
        return out;
    };
    auto result = install();
    std::string cleanup;
    for (const auto& f : manifest) cleanup += "-rm " + batch_path(staging + "/" + f.name) + "\n";
    cleanup += "-rm " + batch_path(staging + "/.manifest.json") + "\n";
    cleanup += "-rm " + batch_path(staging + "/launcher") + "\n";
    cleanup += "-rmdir " + batch_path(staging) + "\n";
    (void)sftp(plan, cleanup, deadline, cancel);
    if (!result)
        return fail(result.error().message + "; " +
                    (activation_started ? "launcher activation uncertain; do not replay" : "working launcher unchanged") +
                    "; staging path " + staging);
    return result;
}

}  // namespace brek::supervisor
