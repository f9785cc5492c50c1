#pragma once
// One local chat server for the whole computer, run in the tmux session
// "mlx-server": started on a free loopback port, a model loaded or swapped
// into it, its state reported, and stopped, for the agents' `mlx_server` tool.
// ~/.brek/mlx-server.json records the running server for other readers.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::mlx_server {

inline constexpr std::string_view kSession = "mlx-server";

// The tool: `action` start, swap, status (default), stop or models, and
// `model`. Compact JSON on success; the refusal text as the error.
Result<std::string> tool_mlx_server(const nlohmann::json& arguments);

struct HttpReply {
    uint16_t status = 0;
    std::string body;
};
// One HTTP/1.1 exchange with 127.0.0.1:port, read until the server closes.
Result<HttpReply> http_req(uint16_t port, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body);
// The status code and body of raw response bytes.
HttpReply parse_reply(std::string_view bytes);

std::optional<nlohmann::json> is_healthy(uint16_t port);
std::filesystem::path state_file();
std::optional<nlohmann::json> read_state();
void write_state(uint16_t port, const std::optional<std::string>& model);
nlohmann::json status_json(uint16_t port, const std::optional<nlohmann::json>& health);

// A model folder (one holding config.json) for a shortlist or folder name
// under the model roots, or an absolute path; the refusal text otherwise.
Result<std::string> resolve_model_dir(const std::string& name);
// The shortlist names that have a folder on disk, in shortlist order.
std::vector<std::string> available_models();

namespace detail {
// The start's health polling (60 probes, 500 ms apart); tests shorten it.
void set_health_wait(int probes, std::chrono::milliseconds pause);
}  // namespace detail

}  // namespace brek::mlx_server
