// The user's device line: told ahead of a user's message when the user moved
// to another device, and remembered per inbox row so a second delivery of the
// same row carries exactly the same line.

#include "inbox_to_pane/inbox_to_pane.h"

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "machine/machine.h"
#include "session_db/session_db.h"
#include "tmux/panes.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <mutex>

namespace brek::inbox_to_pane {
namespace {

constexpr std::string_view kOption = "@brek_user_device";

Result<std::string> device_line(const InboxEntry& e, const Device& device) {
    auto conn = BREK_TRY(session_db::memory_db());
    BREK_TRY_VOID(conn.exec("CREATE TABLE IF NOT EXISTS user_device_lines (inbox_id INTEGER PRIMARY KEY, line TEXT "
                            "NOT NULL, at REAL NOT NULL)"));
    if (auto stored = conn.query_text("SELECT line FROM user_device_lines WHERE inbox_id = ?1", e.id); stored && *stored)
        return **stored;
    const bool local = machine::is_local(e.to_machine);
    std::optional<tmux::RemoteMachine> remote;
    if (!local) {
        remote = agent_delivery::services().resolve_machine(e.to_machine);
        if (!remote) return fail("machine '" + e.to_machine + "' is not configured");
    }
    const tmux::Machine where = tmux::Machine::from_opt(remote);
    const std::string previous = BREK_TRY(tmux::pane_option(e.to_session, kOption, where));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const double now = ms < 0 ? 0.0 : static_cast<double>(ms) / 1000.0;
    const std::optional<std::string> kind = local ? std::optional<std::string>(this_mac()) : std::nullopt;
    const Decision decided = services().decide(previous, device, kind, now);
    if (decided.new_value) BREK_TRY_VOID(tmux::set_pane_option(e.to_session, kOption, *decided.new_value, where));
    const std::string line = decided.line.value_or("");
    BREK_TRY(conn.execute("INSERT OR IGNORE INTO user_device_lines (inbox_id, line, at) VALUES (?1, ?2, ?3)", e.id,
                          line, now));
    if (!line.empty()) log::info("brek::comm", "user device: '{}' told: {}", e.to_session, line);
    return line;
}

}  // namespace

std::string_view way_word(Way way) {
    switch (way) {
        case Way::Call: return "call";
        case Way::Typing: return "typing";
        case Way::PhoneChat: return "phone chat";
    }
    return "typing";
}

std::string with_device_line(const InboxEntry& e, std::string text) {
    const auto device = services().device_of(e.kind, e.from_session, e.from_machine, e.body, e.meta);
    if (!device) return text;
    auto line = device_line(e, *device);
    if (!line) {
        log::info("brek_core::inbox_to_pane", "user device: inbox #{} for '{}': no line ({})", e.id, e.to_session,
                  line.error().message);
        return text;
    }
    if (line->empty()) return text;
    return *line + "\n" + text;
}

std::string user_device_meta(const Device& device) {
    return nlohmann::json{{"user_device", device.place + "|" + std::string(way_word(device.way))}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string computer_name() {
    // This computer's name as its owner gave it: the pretty host name of
    // /etc/machine-info, else the kernel's host name.
    if (auto info = paths::read_file("/etc/machine-info", 64 * 1024)) {
        for (const auto& raw : text::lines(*info)) {
            std::string line = text::trim(raw);
            if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
            std::string value = line.substr(16);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            value = text::trim(text::utf8_lossy(value));
            if (!value.empty()) return value;
        }
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) return text::trim(text::utf8_lossy(host));
    return {};
}

std::string this_mac() {
    static std::once_flag once;
    static std::string kind;
    std::call_once(once, [] { kind = services().mac_kind(computer_name()); });
    return kind;
}

}  // namespace brek::inbox_to_pane
