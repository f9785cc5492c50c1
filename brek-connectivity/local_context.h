#pragma once
// The caller's working directory and whole environment, captured in the client
// process and carried over the service socket, so that a command the service
// starts locally behaves as if the caller had started it.

#include "base/error.h"
#include "process.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::local_context {

inline constexpr size_t kMaxVariables = 4096;
inline constexpr size_t kMaxEncodedChars = 524288;
inline constexpr size_t kMaxDecodedBytes = 262144;
inline constexpr size_t kMaxCwdBytes = 16384;

struct Decoded {
    std::string cwd;
    std::map<std::string, std::string> environment;
};

class LocalContext {
public:
    std::string cwd_base64;
    std::vector<std::pair<std::string, std::string>> environment_base64;  // sorted by name bytes

    static Result<LocalContext> capture();
    static Result<LocalContext> from_parts(std::string_view cwd,
                                           const std::vector<std::pair<std::string, std::string>>& environment);
    // Reads the wire form: exactly the two members, nothing repeated or unknown.
    static Result<LocalContext> from_json(const nlohmann::json& value);
    nlohmann::json to_json() const;

    Result<Decoded> decode() const;
    Result<process::Command> command(const std::vector<std::string>& argv) const;
    Result<void> apply(process::Command& command) const;

    // Shows only how many variables there are, never their contents.
    std::string debug() const;
};

}  // namespace brek::local_context
