#pragma once
// Port-forward intents: which forwards should exist for which machine, kept
// durably in forwards.json, and the parsers that judge who holds a port.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brek::forwarding {

enum class Direction : uint8_t { local = 0, reverse = 1 };

std::string_view direction_name(Direction d);

struct Binding {
    std::string machine_id;
    Direction direction = Direction::local;
    uint16_t listen_port = 0;
    uint16_t target_port = 0;

    bool operator==(const Binding&) const = default;
    auto operator<=>(const Binding&) const = default;

    Result<void> validate() const;
    std::string ssh_spec() const;
    nlohmann::json to_json() const;
    static Result<Binding> from_json(const nlohmann::json& value);
};

// Whether candidate `a` may not coexist with stored `b`.
bool conflicts(const Binding& a, const Binding& b);

struct ForwardStatus {
    Binding binding;
    bool desired = false;
    bool bound = false;
    bool configured = false;
    std::optional<std::string> error;
    std::optional<std::string> generation;

    nlohmann::json to_json() const;
};

inline constexpr size_t kMaxIntents = 128;
inline constexpr uint64_t kMaxFileBytes = 131072;

class ForwardStore {
public:
    static Result<ForwardStore> open(const std::filesystem::path& state_dir);
    ForwardStore(ForwardStore&& other) noexcept;
    ForwardStore& operator=(ForwardStore&&) = delete;

    Result<void> set(const Binding& binding);
    Result<void> check_set(const Binding& binding) const;
    Result<void> remove(const Binding& binding);
    bool contains(const Binding& binding) const;
    std::vector<Binding> snapshot() const;

    const std::filesystem::path& path() const { return m_path; }

private:
    ForwardStore(std::filesystem::path path, std::set<Binding> intents)
        : m_path(std::move(path)), m_intents(std::move(intents)) {}
    Result<void> write(const std::set<Binding>& intents) const;

    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    std::set<Binding> m_intents;
};

// One TCP connection end of a local ssh client, from lsof field output.
struct LocalLink {
    std::string host;
    uint32_t pid = 0;
    uint16_t port = 0;
    bool operator==(const LocalLink&) const = default;
};

struct CurrentGeneration {};
struct DeadSessions {
    std::vector<uint32_t> pids;
};
using ReverseHolder = std::variant<CurrentGeneration, DeadSessions>;

std::optional<std::pair<std::string, uint16_t>> split_addr(std::string_view text);
std::vector<LocalLink> parse_local_links(std::string_view text);
Result<void> verify_loopback_inventory(std::string_view text, uint16_t port);

// The failures of this module a caller branches on.
enum class Failure {
    exposed_listener = 1,  // a reverse listener answers beyond loopback: a fault of the remote sshd, not of the moment
};
std::string reverse_holder_script(uint16_t port);
Result<ReverseHolder> classify_reverse_holder(std::string_view text, const std::vector<LocalLink>& links,
                                              std::optional<uint32_t> current_master_pid);

}  // namespace brek::forwarding
