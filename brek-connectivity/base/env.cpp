#include "env.h"

#include "paths.h"
#include "text.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brek::env {

std::optional<std::string> value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool switch_file(std::string_view name) {
    std::error_code ec;
    return std::filesystem::exists(paths::brek_home() / name, ec);
}

}  // namespace brek::env
