#include "model_service/install.h"

#include "base/env.h"
#include "base/paths.h"
#include "base/text.h"
#include "embed/embed.h"
#include "model_service/model_service.h"
#include "process.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace brek::model_service {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kOutputLimit = 1u << 20;
// systemctl normally answers at once; the bound only keeps a wedged manager
// from holding the application's start for ever.
constexpr auto kSystemctlLimit = std::chrono::seconds(90);
constexpr int kStartAttempts = 5;

std::atomic<int64_t> g_retry_pause_ms{1000};

std::string ec_text(const std::error_code& ec) {
    return ec.message();
}

// A shipped text file, trimmed; absent when missing, unreadable or empty.
std::optional<std::string> read_trimmed(const fs::path& file) {
    auto bytes = paths::read_file(file, 1 << 20);
    if (!bytes) return std::nullopt;
    std::string t = text::trim(*bytes);
    if (t.empty()) return std::nullopt;
    return t;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_all_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::string arg_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + args[i] + "\"";
    }
    return out + "]";
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A value for a directive that takes it whole (paths): specifiers escaped.
std::string unit_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// One quoted word of ExecStart= or Environment=: quotes and backslashes
// escaped, specifiers (and in ExecStart, variables) kept literal.
std::string unit_quote(std::string_view s, bool dollars) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        if (c == '$' && dollars) out += '$';
        out += c;
    }
    return out + "\"";
}

Result<std::string> home_or_fail() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return fail("HOME not set");
    return *home;
}

void sleep_retry() {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
}

// Without a manager nothing can start a unit: the plan goes to the install
// log so the user can run it once a manager is there.
Result<void> need_manager(std::string_view unit_name) {
    if (user_manager_running()) return {};
    const std::string u(unit_name);
    install_log("systemd: no user manager; plan: systemctl --user daemon-reload && systemctl --user enable --now " + u);
    return fail("no systemd user manager for " + u + " (plan written to install.log)");
}

// The state folder and the given folders in it, in order; the state folder
// and its logs stay private to the user.
Result<void> make_state_folders(const fs::path& state, std::initializer_list<std::string_view> inside) {
    std::vector<fs::path> dirs{state};
    for (auto name : inside) dirs.push_back(state / name);
    for (const auto& dir : dirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail("mkdir " + dir.string() + ": " + ec_text(ec));
    }
    ::chmod(state.c_str(), 0700);
    ::chmod((state / "logs").c_str(), 0700);
    return {};
}

// Everything in `dir` but `keep` goes; failures are ignored.
void remove_all_but(const fs::path& dir, const fs::path& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path() != keep) remove_all_quietly(it->path());
}

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    auto r = paths::write_atomic(path, bytes, mode);
    if (!r) return fail(r.error().message);
    return {};
}

}  // namespace

namespace detail {
void set_retry_pause(std::chrono::milliseconds pause) {
    g_retry_pause_ms.store(pause.count());
}
}  // namespace detail

std::string version_prefix(std::string_view version) {
    size_t chars = 0, i = 0;
    while (i < version.size() && chars < 12) {
        ++i;
        while (i < version.size() && (static_cast<unsigned char>(version[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return std::string(version.substr(0, i));
}

Result<std::string> agent_unit(const UnitSpec& spec) {
    const std::string dir = text::utf8_lossy(spec.working_dir.native());
    std::vector<std::string_view> values{spec.description, dir, spec.log_name};
    for (const auto& a : spec.args) values.push_back(a);
    for (const auto& [k, v] : spec.env) {
        values.push_back(k);
        values.push_back(v);
    }
    for (auto v : values)
        if (has_control(v)) return fail("unit: control character in '" + std::string(v) + "'");
    for (const auto& [k, v] : spec.env)
        if (k.empty() || k.find('=') != std::string::npos) return fail("unit: bad variable name '" + k + "'");
    std::ostringstream out;
    out << "# Written by BrekTerminal on every installation; edits are replaced.\n"
        << "[Unit]\n"
        << "Description=" << unit_value(spec.description) << "\n\n"
        << "[Service]\n"
        << "ExecStart=";
    for (size_t i = 0; i < spec.args.size(); ++i) out << (i ? " " : "") << unit_quote(spec.args[i], true);
    out << "\n";
    for (const auto& [k, v] : spec.env) out << "Environment=" << unit_quote(k + "=" + v, false) << "\n";
    const std::string log = unit_value(dir + "/logs/" + spec.log_name);
    // What the services print may hold what was heard: UMask keeps their log
    // and every file they make private to the user.
    out << "WorkingDirectory=" << unit_value(dir) << "\n"
        << "Restart=always\n"
        << "RestartSec=10\n"
        << "UMask=0077\n"
        << "StandardOutput=append:" << log << "\n"
        << "StandardError=append:" << log << "\n\n"
        << "[Install]\n"
        << "WantedBy=default.target\n";
    return out.str();
}

Result<std::string> unit(const fs::path& exe, const fs::path& model_dir, const std::string& version,
                         const fs::path& state) {
    UnitSpec spec;
    spec.description = "com.brek.model-service";
    spec.args = {text::utf8_lossy(exe.native()),
                 "--state-dir",
                 text::utf8_lossy(state.native()),
                 "--model-dir",
                 text::utf8_lossy(model_dir.native()),
                 "--gliner-dir",
                 text::utf8_lossy((state / "gliner").native()),
                 "--version",
                 version};
    spec.working_dir = state;
    spec.log_name = "service.log";
    return agent_unit(spec);
}

Result<fs::path> user_units_dir() {
    const std::string home = BREK_TRY(home_or_fail());
    if (auto xdg = env::value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/'))
        return fs::path(*xdg) / "systemd" / "user";
    return fs::path(home) / ".config" / "systemd" / "user";
}

Result<void> systemctl(const std::vector<std::string>& args) {
    process::Command cmd("systemctl");
    cmd.arg("--user").add_args(args);
    auto out = process::run(cmd, "", process::Deadline::after(kSystemctlLimit), kOutputLimit);
    if (!out) return fail("systemctl " + arg_list(args) + ": " + out.error().text());
    if (!out->success()) {
        const auto code = out->exit_code();
        const std::string msg = "systemctl " + arg_list(args) +
                                ": rc=" + (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + " " +
                                text::trim(text::utf8_lossy(out->stderr_bytes));
        install_log(msg);
        return fail(msg);
    }
    install_log("systemctl " + arg_list(args) + ": ok");
    return {};
}

bool agent_loaded(std::string_view unit_name) {
    process::Command cmd("systemctl");
    cmd.add_args({"--user", "is-active", "--quiet", unit_name});
    auto out = process::run(cmd, "", process::Deadline::after(kSystemctlLimit), kOutputLimit);
    return out && out->success();
}

bool user_manager_running() {
    process::Command cmd("systemctl");
    cmd.add_args({"--user", "is-system-running"});
    auto out = process::run(cmd, "", process::Deadline::after(kSystemctlLimit), kOutputLimit);
    if (!out) return false;
    // Any state word but "offline" means a manager answered; a missing bus
    // prints only to standard error.
    const std::string state = text::trim(text::utf8_lossy(out->stdout_bytes));
    return !state.empty() && state != "offline" && state != "unknown";
}

Result<void> bootstrap_agent(std::string_view unit_name) {
    BREK_TRY_VOID(need_manager(unit_name));
    const std::string u(unit_name);
    (void)systemctl({"daemon-reload"});
    std::string last;
    for (int attempt = 1;; ++attempt) {
        auto r = systemctl({"enable", "--now", u});
        if (r) return {};
        last = r.error().message;
        if (agent_loaded(unit_name)) return {};
        if (attempt >= kStartAttempts) break;
        sleep_retry();
    }
    return fail(u + " not loaded after 5 bootstrap attempts: " + last);
}

Result<void> reload_agent(std::string_view unit_name) {
    BREK_TRY_VOID(need_manager(unit_name));
    const std::string u(unit_name);
    (void)systemctl({"stop", u});
    const auto start = Clock::now();
    while (agent_loaded(unit_name) && Clock::now() - start <= std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    install_log(u + ": old job gone after " + std::to_string(ms) + " ms");
    return bootstrap_agent(unit_name);
}

Result<void> ensure_parent(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("mkdir " + path.parent_path().string() + ": " + ec_text(ec));
    return {};
}

Result<void> copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail(ec_text(ec));
    return {};
}

Result<void> replace_dir(const fs::path& source, const fs::path& target) {
    fs::path staging = target, parking = target;
    staging.replace_extension("incoming");
    parking.replace_extension("old");
    remove_all_quietly(staging);
    if (auto r = copy_tree(source, staging); !r)
        return fail("copy " + source.string() + " failed: " + r.error().message);
    remove_all_quietly(parking);
    std::error_code ec;
    if (present(target)) {
        fs::rename(target, parking, ec);
        if (ec) return fail("rename old: " + ec_text(ec));
    }
    fs::rename(staging, target, ec);
    if (ec) return fail("rename new: " + ec_text(ec));
    remove_all_quietly(parking);
    return {};
}

Result<std::string> ensure_installed(const fs::path& resources) {
    const auto version = read_trimmed(resources / "brek-models.version");
    const auto model_version = read_trimmed(resources / "brek-models.model-version");
    if (!version || !model_version) return fail("no brek-models.version in the app bundle (service not built)");
    auto running = status();
    BREK_TRY(home_or_fail());
    const fs::path state = state_dir();
    const fs::path unit_path = BREK_TRY(user_units_dir()) / kModelServiceUnit;
    const std::string stamp_want = *version + " " + *model_version;
    const std::string stamp = text::trim(paths::read_file(state / "installed.version", 4096).value_or(""));
    const bool unit_exists = present(unit_path);

    if (!running) {
        if (stamp == stamp_want && unit_exists) {
            BREK_TRY_VOID(bootstrap_agent(kModelServiceUnit));
            (void)systemctl({"start", std::string(kModelServiceUnit)});
            return std::string("installed, started");
        }
    } else if (running->version == *version) {
        return std::string("running, same version");
    }

    BREK_TRY_VOID(make_state_folders(state, {"bin", "logs"}));

    const fs::path exe = state / "bin" / ("brek-models-" + version_prefix(*version));
    if (!present(exe)) {
        fs::path incoming = exe;
        incoming.replace_extension("incoming");
        std::error_code ec;
        fs::copy_file(resources / "brek-models", incoming, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("copy binary: " + ec_text(ec));
        fs::permissions(incoming, fs::perms(0755), ec);
        if (ec) return fail("chmod binary: " + ec_text(ec));
        fs::rename(incoming, exe, ec);
        if (ec) return fail("rename binary: " + ec_text(ec));
    }

    const auto model_dir = embed::store_dir();
    if (!model_dir) return fail("HOME not set");

    const std::string gliner_version = read_trimmed(resources / "brek-models.gliner-version").value_or("");
    if (!gliner_version.empty() && gliner_version != "none") {
        const bool current = read_trimmed(state / "gliner.version").value_or("") == gliner_version &&
                             present(state / "gliner" / "encoder_seq128.mlmodelc");
        if (!current) {
            BREK_TRY_VOID(replace_dir(resources / "gliner", state / "gliner"));
            if (auto r = write_file(state / "gliner.version", gliner_version, 0600); !r)
                return fail("gliner stamp: " + r.error().message);
        }
    }
    if (present(resources / "tembra-speech" / "tembra_speech_e11.bin"))
        BREK_TRY_VOID(replace_dir(resources / "tembra-speech", state / "speech"));

    BREK_TRY_VOID(ensure_parent(unit_path));
    const std::string text = BREK_TRY(unit(exe, *model_dir, *version, state));
    if (auto r = write_file(unit_path, text, 0644); !r) return fail("write unit: " + r.error().message);
    BREK_TRY_VOID(reload_agent(kModelServiceUnit));
    if (auto r = write_file(state / "installed.version", stamp_want, 0600); !r)
        return fail("version stamp: " + r.error().message);

    remove_all_but(state / "bin", exe);
    return std::string("installed new version");
}

Result<std::string> ensure_local_voice(const fs::path& resources, const std::string& voice, const std::string& language,
                                       uint16_t port, const std::string& tembra_voice,
                                       const std::string& tembra_models) {
    auto version_bytes = paths::read_file(resources / "brek-local-voice.version", 4096);
    if (!version_bytes) return fail("brek-local-voice.version: " + std::string(std::strerror(version_bytes.error())));
    const std::string version = text::trim(*version_bytes);
    if (version.empty()) return fail("brek-local-voice.version: empty");
    std::vector<std::string> bundles;
    {
        std::istringstream in(paths::read_file(resources / "brek-local-voice.bundles", 1 << 20).value_or(""));
        for (std::string name; in >> name;) {
            // Names come from a shipped file but still only name things beside
            // the executable, never a path that climbs out of either folder.
            if (name == "." || name == ".." || name.find('/') != std::string::npos)
                return fail("brek-local-voice.bundles: '" + name + "' is not a file name");
            bundles.push_back(name);
        }
    }
    BREK_TRY(home_or_fail());
    const fs::path state = state_dir();
    const fs::path unit_path = BREK_TRY(user_units_dir()) / kLocalVoiceUnit;
    const std::string tv = text::trim(tembra_voice), tm = text::trim(tembra_models);
    std::string stamp_want = version + " " + voice + " " + language + " " + std::to_string(port);
    if (!tv.empty() || !tm.empty()) stamp_want += " tembra=" + tv + "|" + tm;
    const std::string stamp = text::trim(paths::read_file(state / "local-voice.installed", 1 << 16).value_or(""));

    if (stamp == stamp_want && present(unit_path)) {
        if (agent_loaded(kLocalVoiceUnit)) return std::string("running, same version");
        BREK_TRY_VOID(bootstrap_agent(kLocalVoiceUnit));
        return std::string("installed, started");
    }

    BREK_TRY_VOID(make_state_folders(state, {"logs", "local-voice"}));

    const fs::path version_dir = state / "local-voice" / version_prefix(version);
    const fs::path exe = version_dir / "brek-local-voice";
    if (!present(exe)) {
        fs::path staging = version_dir;
        staging.replace_extension("incoming");
        remove_all_quietly(staging);
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return fail("mkdir " + staging.string() + ": " + ec_text(ec));
        fs::copy_file(resources / "brek-local-voice", staging / "brek-local-voice", ec);
        if (ec) return fail("copy brek-local-voice: " + ec_text(ec));
        for (const auto& name : bundles)
            if (auto r = copy_tree(resources / name, staging / name); !r)
                return fail("copy " + name + " failed: " + r.error().message);
        remove_all_quietly(version_dir);
        fs::rename(staging, version_dir, ec);
        if (ec) return fail("rename " + version_dir.string() + ": " + ec_text(ec));
    }

    UnitSpec spec;
    spec.description = "com.brek.local-voice";
    spec.args = {text::utf8_lossy(exe.native())};
    spec.env = {{"BREK_LOCAL_VOICE_PORT", std::to_string(port)},
                {"BREK_LOCAL_VOICE_NAME", voice},
                {"BREK_LOCAL_VOICE_LANGUAGE", language}};
    if (!tv.empty()) spec.env.emplace_back("BREK_TEMBRA_VOICE", tv);
    if (!tm.empty()) spec.env.emplace_back("BREK_TEMBRA_MODELS", tm);
    spec.working_dir = state;
    spec.log_name = "local-voice.log";
    const std::string text = BREK_TRY(agent_unit(spec));
    BREK_TRY_VOID(ensure_parent(unit_path));
    if (auto r = write_file(unit_path, text, 0644); !r) return fail("write unit: " + r.error().message);
    BREK_TRY_VOID(reload_agent(kLocalVoiceUnit));
    if (auto r = write_file(state / "local-voice.installed", stamp_want, 0600); !r)
        return fail("stamp: " + r.error().message);

    remove_all_but(state / "local-voice", version_dir);
    return std::string("installed new version");
}

Result<void> remove_local_voice() {
    (void)systemctl({"disable", "--now", std::string(kLocalVoiceUnit)});
    BREK_TRY(home_or_fail());
    std::error_code ec;
    if (auto dir = user_units_dir()) fs::remove(*dir / kLocalVoiceUnit, ec);
    fs::remove(state_dir() / "local-voice.installed", ec);
    return {};
}

}  // namespace brek::model_service
