// One subscriber per terminal: its size and screen on subscription, every
// chunk of output, throttled frames, typed input and the hand-over of the
// terminal's size between the Mac pane and the phone.

#include "base/log.h"
#include "mirror/mirror.h"
#include "mirror/state.h"
#include "session_snapshot/phone_submit.h"

#include <fmt/format.h>

#include <algorithm>

namespace brek::mirror {
namespace {

using detail::lock_registry;
using detail::MirrorSession;
using detail::refuse_reentry;
using detail::Size;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "brek_core::mirror";
constexpr auto kFrameInterval = std::chrono::milliseconds(33);

Size clamp_size(uint16_t cols, uint16_t rows) {
    return {std::clamp<uint16_t>(cols, 20, 500), std::clamp<uint16_t>(rows, 8, 500)};
}

Size announced_size(const MirrorSession& s) {
    if (s.cols >= 8 && s.cols <= 500 && s.rows >= 4 && s.rows <= 500) return {s.cols, s.rows};
    return {80, 24};
}

void apply_size(MirrorSession& s, Size size) {
    if (s.on_resize) s.on_resize(size.first, size.second);
    if (s.on_grid_changed) s.on_grid_changed(size.first, size.second);
    s.cols = size.first;
    s.rows = size.second;
}

void set_phone_attached(MirrorSession& s, bool attached) {
    s.phone_attached = attached;
    if (s.on_phone_attached) s.on_phone_attached(attached);
}

void drop_subscriber(MirrorSession& s) {
    s.subscriber.reset();
    s.subscriber_connection = 0;
    if (s.on_phone_connected) s.on_phone_connected(false);
}

MeshResponse pty_init(const std::string& id, Size size) {
    return MeshResponse{{"type", "terminal_pty_init"}, {"session_id", id}, {"cols", size.first}, {"rows", size.second}};
}

MeshResponse pty_bytes(const std::string& id, std::string_view bytes) {
    return MeshResponse{{"type", "terminal_pty_bytes"}, {"session_id", id}, {"bytes_b64", detail::base64(bytes)}};
}

MeshResponse image(const std::string& id, std::string_view jpeg, uint32_t width, uint32_t height) {
    return MeshResponse{{"type", "terminal_image"},
                        {"session_id", id},
                        {"image_b64", detail::base64(jpeg)},
                        {"width", width},
                        {"height", height}};
}

// Sends without waiting; a disconnected subscriber is dropped, a full queue loses the message.
enum class Sent { Yes, Lost, Dropped };
Sent send_to_subscriber(MirrorSession& s, MeshResponse message) {
    auto result = s.subscriber->try_send(std::move(message));
    if (result) return Sent::Yes;
    if (result.error().disconnected()) {
        drop_subscriber(s);
        return Sent::Dropped;
    }
    return Sent::Lost;
}

std::string unknown(const std::string& id) { return fmt::format("unknown terminal session: {}", id); }

// Runs a client operation under the registry lock, turning the lock's and the
// slots' failures into the answers the hub passes on.
template <typename T, typename F>
Result<T> client_operation(std::string_view operation, const std::string& session_id, F&& body) {
    if (refuse_reentry(operation)) return fail(std::string(kReentrantCall));
    try {
        auto reg = lock_registry();
        if (!reg) return fail(std::string(kPoisoned));
        auto it = (*reg)->find(session_id);
        if (it == (*reg)->end()) return fail(unknown(session_id));
        return body(it->second);
    } catch (const std::exception& e) {
        log::error(kTarget, "mirror: {} failed: {}", operation, e.what());
        return fail(std::string(kPoisoned));
    } catch (...) {
        log::error(kTarget, "mirror: {} failed", operation);
        return fail(std::string(kPoisoned));
    }
}

// Only the connection that subscribed may drive the terminal.
Result<void> admitted(const MirrorSession& s, ConnectionId connection) {
    if (!s.subscriber || s.subscriber_connection != connection)
        return fail(fmt::format("not subscribed to terminal session: {}", s.session_id));
    return {};
}

template <typename F>
void pane_operation(std::string_view operation, const std::string& session_id, F&& body) {
    if (refuse_reentry(operation)) return;
    try {
        auto reg = lock_registry();
        if (!reg) return;
        auto it = (*reg)->find(session_id);
        if (it == (*reg)->end()) return;
        body(it->second);
    } catch (const std::exception& e) {
        log::error(kTarget, "mirror: {} failed: {}", operation, e.what());
    } catch (...) {
        log::error(kTarget, "mirror: {} failed", operation);
    }
}

void phone_takes_over(MirrorSession& s) {
    if (s.phone_attached) return;
    set_phone_attached(s, true);
    if (s.phone_size) apply_size(s, *s.phone_size);
}

}  // namespace

Result<MeshResponse> subscribe(const std::string& session_id, ConnectionId connection, Subscriber sender) {
    return client_operation<MeshResponse>("subscribe", session_id, [&](MirrorSession& s) -> Result<MeshResponse> {
        // Recovery: the pane's own redraw when it offers one, else the replay,
        // which is only whole while nothing has been dropped from it.
        std::string recovery;
        if (s.on_snapshot) {
            recovery = s.on_snapshot();
            if (recovery.empty()) return fail("terminal snapshot is not ready");
        } else if (s.replay_truncated) {
            return fail("terminal recovery requires a full snapshot; the replay history was truncated");
        } else {
            recovery = s.replay.contents();
        }

        if (s.subscriber) {
            (void)s.subscriber->try_send(MeshResponse{{"type", "terminal_displaced"}, {"session_id", session_id}});
            s.subscriber.reset();
        }

        if (!s.phone_attached) {
            s.mac_size = Size{s.cols, s.rows};
            phone_takes_over(s);
        } else if (!s.mac_size) {
            s.mac_size = Size{s.cols, s.rows};
        }

        (void)sender.try_send(pty_init(session_id, announced_size(s)));
        if (!recovery.empty()) (void)sender.try_send(pty_bytes(session_id, recovery));

        s.subscriber.emplace(std::move(sender));
        s.subscriber_connection = connection;
        if (s.on_phone_connected) s.on_phone_connected(true);

        if (s.last_image) return image(session_id, *s.last_image, s.image_width, s.image_height);
        return MeshResponse{{"type", "ok"}};
    });
}

void unsubscribe(const std::string& session_id, ConnectionId connection) {
    pane_operation("unsubscribe", session_id, [&](MirrorSession& s) {
        // A connection that was displaced (or never subscribed) must not cut
        // off the terminal's current subscriber.
        if (s.subscriber && s.subscriber_connection != connection) return;
        drop_subscriber(s);
        if (s.phone_attached) {
            set_phone_attached(s, false);
            if (s.mac_size) apply_size(s, *s.mac_size);
        }
    });
}

void feed_pty_bytes(const std::string& session_id, std::string_view bytes) {
    if (bytes.empty()) return;
    pane_operation("feed_pty_bytes", session_id, [&](MirrorSession& s) {
        if (s.replay.append(bytes)) s.replay_truncated = true;
        if (s.subscriber) send_to_subscriber(s, pty_bytes(session_id, bytes));
    });
}

void emit_image(const std::string& session_id, std::string_view jpeg, uint32_t width, uint32_t height) {
    if (jpeg.empty()) return;
    pane_operation("emit_image", session_id, [&](MirrorSession& s) {
        s.last_image = std::string(jpeg);
        s.image_width = width;
        s.image_height = height;
        s.cols = static_cast<uint16_t>(std::min<uint32_t>(width, 65535));
        s.rows = static_cast<uint16_t>(std::min<uint32_t>(height, 65535));
        if (!s.subscriber) return;
        const auto now = Clock::now();
        if (s.last_image_sent_at && now - *s.last_image_sent_at < kFrameInterval) return;
        if (send_to_subscriber(s, image(session_id, jpeg, width, height)) == Sent::Yes) s.last_image_sent_at = now;
    });
}

Result<void> handle_input(const std::string& session_id, ConnectionId connection, std::string_view bytes) {
    std::optional<std::string> tmux_name;
    std::string machine;
    auto result = client_operation<void>("handle_input", session_id, [&](MirrorSession& s) -> Result<void> {
        BREK_TRY_VOID(admitted(s, connection));
        phone_takes_over(s);
        if (!s.on_input) return fail(fmt::format("no input callback for session: {}", session_id));
        s.on_input(bytes);
        tmux_name = s.tmux_name;
        machine = s.machine;
        return {};
    });
    if (!result) return result;
    if (tmux_name && bytes.find('\r') != std::string_view::npos)
        session_snapshot::on_phone_submit(*tmux_name, machine);
    return {};
}

Result<void> handle_resize(const std::string& session_id, ConnectionId connection, uint16_t cols, uint16_t rows) {
    return client_operation<void>("handle_resize", session_id, [&](MirrorSession& s) -> Result<void> {
        BREK_TRY_VOID(admitted(s, connection));
        const Size size = clamp_size(cols, rows);
        s.phone_size = size;
        if (s.phone_attached) {
            apply_size(s, size);
            if (s.subscriber) (void)s.subscriber->try_send(pty_init(session_id, size));
        }
        return {};
    });
}

void mark_mac_active(const std::string& session_id, uint16_t cols, uint16_t rows) {
    pane_operation("mark_mac_active", session_id, [&](MirrorSession& s) {
        s.mac_size = clamp_size(cols, rows);
        if (!s.phone_attached) return;
        set_phone_attached(s, false);
        apply_size(s, *s.mac_size);
    });
}

void mark_phone_active(const std::string& session_id) {
    pane_operation("mark_phone_active", session_id, [&](MirrorSession& s) { phone_takes_over(s); });
}

bool is_phone_attached(const std::string& session_id) {
    bool attached = false;
    pane_operation("is_phone_attached", session_id, [&](MirrorSession& s) { attached = s.phone_attached; });
    return attached;
}

std::string handle_terminal_attach(const std::string& session_id) {
    if (refuse_reentry("handle_terminal_attach")) return "error";
    {
        auto list = detail::detached_list().lock();
        if (!list) return "no_match";
        const bool known = std::any_of((*list)->begin(), (*list)->end(),
                                       [&](const TerminalInfo& d) { return d.session_id == session_id; });
        if (!known) return "no_match";
    }
    AttachFn fn = nullptr;
    {
        auto cb = detail::attach_callback().lock();
        if (!cb || !**cb) return "error";
        fn = **cb;
    }
    // An id with a NUL byte cannot reach the application whole: asking it to
    // attach a cut-off id could attach the wrong session.
    if (session_id.find('\0') != std::string::npos) return "error";
    fn(session_id.c_str());
    return "pending";
}

}  // namespace brek::mirror
