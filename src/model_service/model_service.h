#pragma once
// The client half of the on-device model service: one JSON line out, one JSON
// line back over the Unix socket models.sock, one exchange per connection.
// The socket is used only inside a private folder of this user and only when
// the process at the other end runs as this user.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brek::model_service {

// The client's error. Down: nobody answered at the socket. Refused: the
// service answered with ok other than true. Protocol: anything that went
// wrong after the connection was made.
struct Error {
    enum class Kind { Down, Refused, Protocol };
    Kind kind = Kind::Protocol;
    std::string text;    // Down, Protocol
    std::string code;    // Refused
    std::string detail;  // Refused

    static Error down(std::string t) { return {Kind::Down, std::move(t), {}, {}}; }
    static Error protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
    static Error refused(std::string c, std::string d) { return {Kind::Refused, {}, std::move(c), std::move(d)}; }

    bool is_down() const { return kind == Kind::Down; }
    // "model service down: …", "model service: code: detail", "model service protocol: …".
    std::string display() const;
};

template <typename T>
using Expected = std::expected<T, Error>;

enum class ServiceMode { Auto, Off, Only };

struct ServiceStatus {
    std::string version;
    bool text_ready = false;
    uint64_t stt_open = 0;
    uint64_t utterances = 0;
};

// $HOME/.brek/model-service ("/tmp" standing in for an unset HOME).
std::filesystem::path state_dir();
std::filesystem::path socket_path();

// BREK_MODEL_SERVICE: "0", "off", "false" → Off; "only" → Only; else Auto.
ServiceMode mode();

// One exchange with a time limit in whole seconds; the reply object when ok is true.
Expected<nlohmann::json> request(const nlohmann::json& req, int timeout_s);

Expected<ServiceStatus> status();

// Raw vectors (dim floats each), one per id row, in row order; sent in
// requests of at most 64 rows.
Expected<std::vector<std::vector<float>>> embed(const std::vector<std::vector<int32_t>>& ids,
                                                const std::vector<std::vector<int32_t>>& masks, size_t dim, bool bulk);

// The picture vector of one image file (768 floats), asked at bulk priority.
Expected<std::vector<float>> embed_image(const std::filesystem::path& picture);

// One logit per marker from the span classifier, in the reply's order
// (elements that are not numbers are skipped).
Expected<std::vector<float>> classify(const std::vector<int32_t>& ids, const std::vector<uint32_t>& markers);

// Rows of 32-bit integers laid end to end, little-endian, in padded Base64.
std::string i32s_to_b64(const std::vector<std::vector<int32_t>>& rows);
std::string i32s_to_b64(std::span<const std::vector<int32_t>> rows);
// n vectors of d little-endian floats from canonical Base64.
Expected<std::vector<std::vector<float>>> b64_to_vectors(std::string_view text, size_t n, size_t d);

// Brings the installed service up to the version shipped in `resources`
// (the application's folder) and makes sure its user unit runs: "running,
// same version", "installed, started" or "installed new version".
brek::Result<std::string> ensure_installed(const std::filesystem::path& resources);

// Appends "<unix time> pid=<pid> <line>" to logs/install.log in the state
// folder; failures are ignored.
void install_log(std::string_view line);

}  // namespace brek::model_service
