#include "local_context.h"

#include "digest.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <unistd.h>

extern char** environ;

namespace brek::local_context {

using nlohmann::json;

Result<LocalContext> LocalContext::capture() {
    std::string cwd;
    std::vector<char> buf(PATH_MAX + 1);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            cwd = buf.data();
            break;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) return fail("caller working directory unavailable");
        buf.resize(buf.size() * 2);
    }
    std::vector<std::pair<std::string, std::string>> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return from_parts(cwd, env);
}

Result<LocalContext> LocalContext::from_parts(std::string_view cwd,
                                              const std::vector<std::pair<std::string, std::string>>& environment) {
    std::map<std::string, std::string> ordered;
    for (const auto& [name, value] : environment) {
        if (ordered.contains(name)) return fail("duplicate local environment key");
        ordered.emplace(name, value);
        if (ordered.size() > kMaxVariables) return fail("local environment exceeds variable limit");
    }
    LocalContext context;
    context.cwd_base64 = digest::base64_encode(cwd);
    for (const auto& [name, value] : ordered)
        context.environment_base64.emplace_back(digest::base64_encode(name), digest::base64_encode(value));
    BREK_TRY(context.decode());
    return context;
}

Result<LocalContext> LocalContext::from_json(const json& value) {
    if (!value.is_object()) return fail("invalid local context encoding");
    LocalContext context;
    bool have_cwd = false, have_env = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "cwd_base64" && !have_cwd && item.is_string()) {
            context.cwd_base64 = item.get<std::string>();
            have_cwd = true;
        } else if (key == "environment_base64" && !have_env && item.is_array()) {
            for (const auto& pair : item) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return fail("invalid local context encoding");
                context.environment_base64.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            }
            have_env = true;
        } else {
            return fail("invalid local context encoding");
        }
    }
    if (!have_cwd || !have_env) return fail("invalid local context encoding");
    return context;
}

json LocalContext::to_json() const {
    json env = json::array();
    for (const auto& [n, v] : environment_base64) env.push_back(json::array({n, v}));
    json out = json::object();
    out["cwd_base64"] = cwd_base64;
    out["environment_base64"] = std::move(env);
    return out;
}

Result<Decoded> LocalContext::decode() const {
    size_t encoded = cwd_base64.size();
    for (const auto& [n, v] : environment_base64) encoded += n.size() + v.size();
    if (environment_base64.size() > kMaxVariables || encoded > kMaxEncodedChars) return fail("local context exceeds limit");
    auto cwd = digest::base64_decode_canonical(cwd_base64);
    if (!cwd) return fail("invalid local context encoding");
    if (cwd->empty() || cwd->find('\0') != std::string::npos || cwd->size() > kMaxCwdBytes)
        return fail("invalid local working directory");
    if ((*cwd)[0] != '/') return fail("local working directory must be absolute");
    Decoded out;
    out.cwd = std::move(*cwd);
    size_t total = out.cwd.size();
    for (const auto& [n, v] : environment_base64) {
        auto name = digest::base64_decode_canonical(n);
        if (!name) return fail("invalid local context encoding");
        auto value = digest::base64_decode_canonical(v);
        if (!value) return fail("invalid local context encoding");
        total += name->size() + value->size() + 2;
        if (total > kMaxDecodedBytes) return fail("local context exceeds byte limit");
        if (name->empty() || name->find('\0') != std::string::npos || name->find('=') != std::string::npos ||
            value->find('\0') != std::string::npos)
            return fail("invalid local environment entry");
        if (out.environment.contains(*name)) return fail("duplicate local environment key");
        out.environment.emplace(std::move(*name), std::move(*value));
    }
    return out;
}

Result<process::Command> LocalContext::command(const std::vector<std::string>& argv) const {
    auto decoded = BREK_TRY(decode());
    if (argv.empty() || argv[0].empty()) return fail("empty command");
    std::string program = argv[0];
    // A relative path with a folder part means the caller's folder, as it would
    // in the caller's own shell; a bare name is looked up on the caller's PATH.
    if (program.find('/') != std::string::npos && program[0] != '/') {
        std::string base = decoded.cwd;
        if (base.back() != '/') base.push_back('/');
        program = base + program;
    } else if (program.find('/') == std::string::npos) {
        auto path = decoded.environment.find("PATH");
        if (path != decoded.environment.end()) {
            std::string_view dirs = path->second;
            size_t start = 0;
            while (start <= dirs.size()) {
                const size_t colon = dirs.find(':', start);
                std::string dir(dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
                if (dir.empty()) dir = ".";
                std::string candidate = dir + "/" + program;
                if (candidate[0] != '/') candidate = decoded.cwd + "/" + candidate;
                if (::access(candidate.c_str(), X_OK) == 0) {
                    program = candidate;
                    break;
                }
                if (colon == std::string_view::npos) break;
                start = colon + 1;
            }
        }
    }
    process::Command cmd(program);
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.current_dir(decoded.cwd);
    return cmd;
}

Result<void> LocalContext::apply(process::Command& command) const {
    auto decoded = BREK_TRY(decode());
    command.current_dir(decoded.cwd);
    command.env_clear = true;
    command.env_set.clear();
    command.env_remove.clear();
    for (auto& [n, v] : decoded.environment) command.env_set.emplace_back(n, v);
    return {};
}

std::string LocalContext::debug() const {
    return "LocalContext { variables: " + std::to_string(environment_base64.size()) + ", .. }";
}

}  // namespace brek::local_context
