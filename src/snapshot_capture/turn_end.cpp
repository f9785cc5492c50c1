#include "snapshot_capture/turn_end.h"

#include "base/fd.h"
#include "base/hook.h"
#include "base/log.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "peer_auth/peer_auth.h"
#include "session_log/db.h"
#include "session_log/terminal_log.h"
#include "session_snapshot/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace brek::snapshot_capture {
namespace {

constexpr std::string_view kTarget = "brek_core::snapshot";
constexpr size_t kScreenChars = 1600;
constexpr size_t kTailChars = 160;
constexpr const char* kSystem =
    "You write a phone notification about an AI coding agent's terminal session. Classify the end state as done, "
    "needs-you, blocked, or waiting, then give a 1-2 sentence outcome and any action needed \u2014 do not restate the "
    "task. Output one line: [state] message.";

Hook<TurnEndHooks> s_hooks;

struct State {
    std::string_view word, emoji, label;
};
constexpr std::array<State, 4> kStates = {{
    {"needs-you", "\u2753", "needs you"},
    {"blocked", "\u26a0\ufe0f", "blocked"},
    {"waiting", "\u23f3", "running"},
    {"done", "\u2705", "done"},
}};

const State* find_state(std::string_view word) {
    for (const auto& s : kStates)
        if (s.word == word) return &s;
    return nullptr;
}

// The last n characters (not bytes) of a UTF-8 text.
std::string last_chars(std::string_view s, size_t n) {
    size_t chars = 0, start = s.size();
    while (start > 0 && chars < n) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) ++chars;
    }
    return std::string(s.substr(start));
}

// Escape sequences that reached the text in caret notation ("^[" for ESC, "^G" for BEL).
std::string strip_caret(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, 2, "^[") == 0 && i + 2 < s.size() && s[i + 2] == ']') {
            const size_t bel = s.find("^G", i + 3);
            const size_t esc = s.find("^[", i + 3);
            if (bel != std::string_view::npos && (esc == std::string_view::npos || bel < esc))
                i = bel + 2;
            else if (esc != std::string_view::npos)
                i = esc;
            else
                i = s.size();
        } else if (s.compare(i, 2, "^[") == 0 && i + 2 < s.size() && s[i + 2] == '[') {
            size_t j = i + 3;
            while (j < s.size() && !((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) ++j;
            i = j < s.size() ? j + 1 : s.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// The turn-message model sees pane text, so it is asked only on a port the
// user named, and only when the listening socket there belongs to this user:
// a stranger's server on a default port never gets the screen.
std::optional<std::string> ask_model(uint16_t port, const std::string& prompt) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return std::nullopt;
    timeval read_limit{10, 0}, write_limit{4, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return std::nullopt;
    const auto local = peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&mine), mine_len);
    const auto server = peer_auth::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&theirs), theirs_len);
    if (!local || !server) return std::nullopt;
    // The server's end of this connection: local end the server address, remote end ours.
    const auto owner = peer_auth::loopback_peer_uid(*server, *local);
    if (!owner || *owner != ::getuid()) {
        log::warn(kTarget, "turn_end: the server on port {} is not this user's; the screen is not sent", port);
        return std::nullopt;
    }
    nlohmann::ordered_json body;
    body["maxTokens"] = 64;
    body["prompt"] = prompt;
    body["system"] = kSystem;
    const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string request =
        fmt::format(
            "POST /generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n",
            payload.size()) +
        payload;
    if (!send_all(fd.get(), request)) return std::nullopt;
    std::string answer;
    std::array<char, 4096> buf;
    while (true) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        answer.append(buf.data(), static_cast<size_t>(n));
        if (answer.size() > (1u << 20)) break;  // a notice needs one line, not a flood
    }
    if (answer.empty()) return std::nullopt;
    return text::utf8_lossy(answer);
}

}  // namespace

void set_turn_end_hooks(TurnEndHooks hooks) {
    s_hooks.set(std::move(hooks));
}

std::string screen_text(std::string_view content) {
    const std::string plain = strip_caret(session_snapshot::strip_ansi(content));
    std::string joined;
    for (const std::string_view word : text::words(plain)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    std::string kept = text::trim(last_chars(joined, kScreenChars));
    return kept.empty() ? std::string() : "\u2026" + kept;
}

std::optional<uint16_t> turnmsg_port(const char* value) {
    if (!value) return std::nullopt;
    std::string_view s(value);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<Classification> classify_answer(std::string_view response) {
    const size_t head = response.find("\r\n\r\n");
    if (head == std::string_view::npos) return std::nullopt;
    std::string_view rest = response.substr(head + 4);
    if (const size_t end = rest.find("\r\n\r\n"); end != std::string_view::npos) rest = rest.substr(0, end);
    std::string t = text::trim(rest);
    constexpr std::string_view kEnd = "<|im_end|>";
    while (t.ends_with(kEnd)) t.resize(t.size() - kEnd.size());
    t = text::trim(t);
    if (!t.starts_with('[')) return std::nullopt;
    const size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    Classification c{text::trim(std::string_view(t).substr(1, close - 1)),
                     text::trim(std::string_view(t).substr(close + 1))};
    if (!find_state(c.state) || c.message.empty()) return std::nullopt;
    return c;
}

void notify_turn_complete(const std::string& tmux_name, const std::string& machine_id, const std::string& screen) {
    const auto hooks = s_hooks.get();
    if (hooks && hooks->check_pane) hooks->check_pane(tmux_name, machine_id, screen);
    const std::string tail = last_chars(screen, kTailChars);
    std::optional<Classification> c;
    if (const auto port = turnmsg_port(std::getenv("BREK_TURNMSG_PORT")))
        if (const auto answer = ask_model(*port, screen)) c = classify_answer(*answer);

    std::string summary, title, body, channel;
    if (c) {
        const State* s = find_state(c->state);
        summary = fmt::format("[{}] {}", c->state, c->message);
        title = fmt::format("{} {} \u2014 {}", s->emoji, tmux_name, s->label);
        body = c->message;
        channel = "trovel-q1";
    } else {
        summary = tail;
        title = fmt::format("\u2705 {} \u2014 turn complete", tmux_name);
        body = tail.empty() ? "Ready for input" : tail;
        channel = "fallback";
    }
    if (auto r = session_log::record_turn_end(tmux_name, machine_id, summary); !r)
        log::debug(kTarget, "turn_end: record {}/{}: {}", machine_id, tmux_name, r.error().message);
    if (hooks && hooks->notify_user)
        hooks->notify_user({tmux_name, machine_id, "claude-stop", title, body, "brek.turnend." + tmux_name});
    log::info(kTarget, "turn_end: {}/{} confirmed \u2014 notified (via {}): {} | {}", machine_id, tmux_name, channel,
              title, body);
    if (hooks && hooks->digest) hooks->digest(tmux_name, machine_id);
}

void confirm_turn_end(const std::string& tmux_name, const std::string& machine_id) {
    if (central_stream::enabled()) return;
    std::string screen;
    if (auto conn = session_log::shared_ro()) {
        auto content = conn->query_text(
            "SELECT content FROM session_snapshots WHERE tmux_session_name = ?1 AND machine_id = ?2 ORDER BY "
            "captured_at DESC LIMIT 1",
            tmux_name, machine_id);
        if (content && *content) screen = screen_text(**content);
    }
    notify_turn_complete(tmux_name, machine_id, screen);
}

}  // namespace brek::snapshot_capture
