#include "rune/source_files.h"

#include "base/text.h"
#include "process.h"

#include <nlohmann/json.hpp>

namespace brek::rune {

namespace {

// Runs as `python3 -c` so that the same text serves this machine and, inside a
// remote command, another one. An error anywhere ends it with status 1 and a
// one-line reason, so an incomplete scan never reaches the store.
constexpr const char* kProgram = R"PY(
import json, os, stat, subprocess, sys

def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)

def main():
    if len(sys.argv) < 3:
        fail("usage: select ROOT POLICY [-|JSON|--explain]")
    root = sys.argv[1]
    try:
        policy = json.loads(sys.argv[2])
    except ValueError as e:
        fail("policy is not JSON: %s" % e)
    mode = sys.argv[3] if len(sys.argv) > 3 else None
    dirs = set(policy.get("dirs", []))
    prefixes = tuple(policy.get("prefixes", []))
    suffixes = tuple(policy.get("suffixes", []))
    extensions = set(policy.get("extensions", []))
    markers = tuple(policy.get("package_markers", []))
    max_bytes = policy.get("max_file_bytes")

    ignored_cache = []
    def ignored():
        if not ignored_cache:
            ignored_cache.append(git_ignored(root))
        return ignored_cache[0]

    def name_listed(part):
        return part in dirs or part.startswith(prefixes) or (bool(suffixes) and part.endswith(suffixes))

    def first_listed_part(parts):
        for i, part in enumerate(parts[:-1]):
            if name_listed(part):
                return i
        return None

    def first_ignored(parts):
        for i in range(1, len(parts) + 1):
            if "/".join(parts[:i]) in ignored():
                return i
        return None

    def excluded(parts):
        return first_listed_part(parts) is not None or first_ignored(parts) is not None

    def extension_ok(name):
        dot = name.rfind(".")
        if dot <= 0:
            return False
        return name[dot + 1:] in extensions

    package_cache = {}
    def holds_package(folder):
        if folder not in package_cache:
            found = False
            if markers:
                try:
                    with os.scandir(folder) as it:
                        for entry in it:
                            if entry.is_dir(follow_symlinks=False) and entry.name.endswith(markers):
                                found = True
                                break
                except OSError:
                    found = False
            package_cache[folder] = found
        return package_cache[folder]

    def is_link(path):
        return os.path.islink(path)

    def has_venv(folder):
        try:
            return stat.S_ISREG(os.lstat(os.path.join(folder, "pyvenv.cfg")).st_mode)
        except OSError:
            return False

    def unsafe(name):
        # Names from outside: never absolute, never climbing out, never odd bytes.
        if "\0" in name or os.path.isabs(name):
            return True
        return ".." in name.split("/")

    def too_large(path):
        if max_bytes is None:
            return False
        try:
            return os.stat(path).st_size > max_bytes
        except OSError:
            return False

    def select(name):
        if unsafe(name):
            return False
        parts = name.split("/")
        if excluded(parts) or not extension_ok(parts[-1]):
            return False
        paths = [os.path.join(root, *parts[:i]) for i in range(1, len(parts) + 1)]
        if any(is_link(p) for p in paths):
            return False
        if any(has_venv(p) or holds_package(p) for p in paths[:-1]):
            return False
        if too_large(paths[-1]):
            return False
        try:
            mode_bits = os.lstat(paths[-1]).st_mode
        except FileNotFoundError:
            return True
        except OSError:
            return False
        return stat.S_ISREG(mode_bits)

    def walk():
        def raise_error(e):
            raise e
        names = []
        for folder, subdirs, files in os.walk(root, topdown=True, onerror=raise_error, followlinks=False):
            rel = os.path.relpath(folder, root)
            rel = "" if rel == "." else rel
            if rel and holds_package(folder):
                subdirs[:] = []
                continue
            keep = []
            for d in sorted(subdirs):
                full = os.path.join(folder, d)
                sub = d if not rel else rel + "/" + d
                if is_link(full) or has_venv(full):
                    continue
                if excluded(sub.split("/") + [""]):
                    continue
                keep.append(d)
            subdirs[:] = keep
            for f in sorted(files):
                names.append(f if not rel else rel + "/" + f)
        return names

    def read_candidates(text):
        try:
            value = json.loads(text)
        except ValueError as e:
            fail("candidates are not a JSON array: %s" % e)
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            fail("candidates are not a JSON array of texts")
        return value

    if mode == "--explain":
        explain(root, read_candidates(sys.stdin.read()), extension_ok, first_listed_part, first_ignored,
                unsafe, is_link, has_venv, holds_package, max_bytes)
        return
    if mode is None:
        candidates = walk()
    elif mode == "-":
        candidates = read_candidates(sys.stdin.read())
    else:
        candidates = read_candidates(mode)
    out = sys.stdout.buffer
    for name in candidates:
        if select(name):
            out.write(os.fsencode(name) + b"\0")
    out.flush()

def explain(root, candidates, extension_ok, first_listed_part, first_ignored, unsafe, is_link, has_venv,
            holds_package, max_bytes):
    local = not root.startswith("ssh://") and os.path.isdir(root)
    report = {}
    for name in candidates:
        parts = name.split("/")
        if not extension_ok(parts[-1]):
            continue
        listed = first_listed_part(parts)
        if listed is not None:
            report[name] = "/".join(parts[:listed + 1])
            continue
        if not local or unsafe(name):
            continue
        hit = first_ignored(parts)
        if hit is not None:
            report[name] = "/".join(parts[:hit])
            continue
        folder_hit = None
        for i in range(1, len(parts)):
            p = os.path.join(root, *parts[:i])
            if is_link(p) or has_venv(p) or holds_package(p):
                folder_hit = "/".join(parts[:i])
                break
        if folder_hit is not None:
            report[name] = folder_hit
            continue
        path = os.path.join(root, *parts)
        if not os.path.lexists(path):
            continue
        if is_link(path):
            report[name] = name
            continue
        if max_bytes is not None:
            try:
                if os.stat(path).st_size > max_bytes:
                    report[name] = "(files over %d KB)" % (max_bytes // 1024)
            except OSError:
                pass
    sys.stdout.write(json.dumps(report))
    sys.stdout.flush()

def git_ignored(root):
    # A repository's config could name a program for git to run (fsmonitor);
    # a project folder is outside input, so that switch stays off.
    base = ["git", "-c", "core.fsmonitor=false", "-C", root]
    try:
        top = subprocess.run(base + ["rev-parse", "--show-toplevel"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return set()
    if top.returncode != 0:
        return set()
    listed = subprocess.run(base + ["ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if listed.returncode != 0:
        fail("git ls-files failed: %s" % listed.stderr.decode("utf-8", "replace").strip())
    return {os.fsdecode(p).rstrip("/") for p in listed.stdout.split(b"\0") if p}

try:
    main()
except SystemExit:
    raise
except BaseException as e:
    sys.stderr.write("%s: %s\n" % (type(e).__name__, e))
    sys.exit(1)
)PY";

}  // namespace

const std::string& selection_program() {
    static const std::string program(kProgram);
    return program;
}

const std::string& selection_policy() {
    static const std::string policy =
        nlohmann::json{
            {"dirs", {".git",     "build",   "target",        "node_modules",  "vendor",      "__pycache__",
                      ".next",    ".venv",   "venv",          "env",           "dist",        ".build",
                      "Pods",     ".tox",    "site-packages", "dist-packages", "DerivedData", "data",
                      "datasets", "weights", "checkpoints",   "uvcache",       ".cache",      "archive-v0"}},
            {"prefixes", {".venv-", ".venv_", "venv-", "venv_", ".build-", ".build_", ".xcode-build", "b5-from-"}},
            {"extensions",
             {"rs", "swift", "py", "pyi", "js", "jsx", "mjs", "cjs", "ts", "tsx", "go", "java", "rb", "c", "h"}},
            {"suffixes", {"-copy"}},
            {"package_markers", {".dist-info"}},
            {"max_file_bytes", 1048576},
        }
            .dump();
    return policy;
}

process::Command selection_command(const std::filesystem::path& root) {
    // Isolated mode: with "-c" Python would otherwise import from the working
    // folder first (a json.py there would run), and take PYTHON* settings.
    process::Command command{std::string(kPython)};
    command.arg("-I").arg("-c").arg(selection_program()).arg(root.string()).arg(selection_policy());
    return command;
}

Result<std::vector<std::filesystem::path>> source_files(const std::filesystem::path& root,
                                                        const std::optional<std::vector<std::string>>& candidates,
                                                        std::chrono::milliseconds timeout) {
    process::Command command = selection_command(root);
    std::string input;
    if (candidates) {
        command.arg("-");
        input = nlohmann::json(*candidates).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto ran = process::run(command, input, process::Deadline::after(timeout), kSelectionOutputLimit);
    if (!ran) return fail(ran.error().text());
    if (!ran->success()) return fail(text::trim(text::utf8_lossy(ran->stderr_bytes)));
    std::vector<std::filesystem::path> out;
    std::string_view rest = ran->stdout_bytes;
    while (!rest.empty()) {
        const size_t nul = rest.find('\0');
        const std::string_view piece = rest.substr(0, nul);
        if (!piece.empty()) out.push_back(root / std::string(piece));
        if (nul == std::string_view::npos) break;
        rest = rest.substr(nul + 1);
    }
    return out;
}

}  // namespace brek::rune
