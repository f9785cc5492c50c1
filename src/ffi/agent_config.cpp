#include "brek_agent_config.h"

#include "base/env.h"
#include "ffi/conventions.h"
#include "mcp_register/mcp_register.h"
#include "mcp_register/owned_files.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using brek::Result;

// HOME as the process has it; "/" when unset (the edits then fail on their own checks).
fs::path home_folder() {
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::path("/");
}

// Compact, keys in ascending order; empty text when it would hold a NUL byte.
char* answer(const Result<bool>& result) {
    nlohmann::json out = result ? nlohmann::json{{"ok", true}, {"result", *result ? "unchanged" : "updated"}}
                                : nlohmann::json{{"error", result.error().message}, {"ok", false}};
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.find('\0') != std::string::npos) return brek::ffi::cstring("");
    return brek::ffi::cstring(text);
}

}  // namespace

extern "C" BREK_EXPORT char* brek_mcp_register_local(const char* client, uint16_t port, const char* token,
                                                     const char* source) {
    return brek::ffi::guard([&]() -> char* {
        const fs::path home = home_folder();
        if (auto launcher = brek::ffi::arg_text(source); launcher && !launcher->empty()) {
            auto installed = brek::mcp_register::install_client(home, *launcher);
            if (!installed) return answer(std::unexpected(installed.error()));
        }
        return answer(brek::mcp_register::register_server(home, brek::ffi::arg_text(client).value_or(""), port,
                                                          brek::ffi::arg_text(token)));
    });
}

extern "C" BREK_EXPORT int32_t brek_mcp_is_registered(const char* client, uint16_t port, const char* token) {
    return brek::ffi::guard([&]() -> int32_t {
        auto registered = brek::mcp_register::is_registered(home_folder(), brek::ffi::arg_text(client).value_or(""),
                                                            port, brek::ffi::arg_text(token));
        if (!registered) return -1;
        return *registered ? 1 : 0;
    });
}

extern "C" BREK_EXPORT char* brek_agent_trust_folder(const char* client, const char* folder) {
    return brek::ffi::guard([&]() -> char* {
        return answer(brek::mcp_register::trust_folder(home_folder(), brek::ffi::arg_text(client).value_or(""),
                                                       brek::ffi::arg_text(folder).value_or("")));
    });
}
