// The mirror family of the flat interface: thin calls into the terminal
// mirror, the terminal callbacks that let a phone drive a terminal handle, and
// the screen snapshot text a newly attached client replays to catch up.

#include "brek_mirror.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ffi/conventions.h"
#include "ffi/terminal_handle.h"
#include "mirror/mirror.h"
#include "renderer/cli/screen_ansi.h"
#include "terminal/terminal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kTarget = "brek_core::ffi";

using brek::ffi::arg_text;
using brek::ffi::guard;

std::string_view bytes_view(const uint8_t* bytes, size_t len) {
    return {reinterpret_cast<const char*>(bytes), len};
}

// The live screen as a newly attached client replays it. Called under the
// terminal session's lock.
std::string encode_terminal_as_ansi(const brek::terminal::Terminal& emulator) {
    const auto cursor = emulator.cursor();
    return brek::renderer::cli::encode_screen(emulator.grid(), {cursor.row, cursor.col, cursor.visible});
}

// Parses a JSON setter's argument: nothing when the text is not UTF-8 (the
// call does nothing) or does not parse (logged under the setter's name).
std::optional<nlohmann::json> parse_arg(const char* function, const char* json) {
    if (!json) return nlohmann::json();
    auto text = arg_text(json);
    if (!text) return std::nullopt;
    auto value = brek::json::parse(*text);
    if (!value) {
        brek::log::warn(kTarget, "{}: parse failed: {}", function, value.error().message);
        return std::nullopt;
    }
    return std::move(*value);
}

void parse_failed(const char* function, std::string_view error) {
    brek::log::warn(kTarget, "{}: parse failed: {}", function, error);
}

// A map of names to times; an error names what is wrong.
brek::Result<std::map<std::string, double>> activity_map(const nlohmann::json& j) {
    std::map<std::string, double> out;
    if (j.is_null()) return out;
    if (!j.is_object()) return brek::fail("expected an object of session names to times");
    for (const auto& [key, value] : j.items()) {
        if (!value.is_number()) return brek::fail(fmt::format("the time of \"{}\" is not a number", key));
        out[key] = value.get<double>();
    }
    return out;
}

std::optional<int64_t> positive_row_id(const std::string& key) {
    int64_t id = 0;
    const auto* end = key.data() + key.size();
    auto [ptr, ec] = std::from_chars(key.data(), end, id);
    if (ec != std::errc() || ptr != end || key.empty() || id <= 0) return std::nullopt;
    return id;
}

}  // namespace

extern "C" {

BREK_EXPORT void brek_mirror_register(const char* session_name, const char* machine, const char* project, uint16_t cols,
                                      uint16_t rows) {
    guard([&] {
        auto name = arg_text(session_name);
        if (!name) return;
        brek::mirror::register_session(*name, arg_text(machine).value_or("local"), arg_text(project).value_or(""), cols,
                                       rows);
    });
}

BREK_EXPORT void brek_mirror_unregister(const char* session_name) {
    guard([&] {
        if (auto name = arg_text(session_name)) brek::mirror::unregister_session(*name);
    });
}

BREK_EXPORT void brek_mirror_set_tmux_name(const char* session_name, const char* tmux_name) {
    guard([&] {
        if (auto name = arg_text(session_name)) brek::mirror::set_tmux_name(*name, arg_text(tmux_name).value_or(""));
    });
}

BREK_EXPORT void brek_mirror_set_prior_id(const char* session_name, const char* prior_id) {
    guard([&] {
        auto name = arg_text(session_name);
        auto prior = arg_text(prior_id);
        if (name && prior) brek::mirror::set_prior_id(*name, *prior);
    });
}

BREK_EXPORT void brek_mirror_feed_pty_bytes(const char* session_name, const uint8_t* bytes, size_t len) {
    guard([&] {
        if (!bytes || len == 0) return;
        if (auto name = arg_text(session_name)) brek::mirror::feed_pty_bytes(*name, bytes_view(bytes, len));
    });
}

BREK_EXPORT void brek_mirror_emit_image(const char* session_name, const uint8_t* jpeg, size_t len, uint32_t width,
                                        uint32_t height) {
    guard([&] {
        if (!jpeg || len == 0) return;
        if (auto name = arg_text(session_name)) brek::mirror::emit_image(*name, bytes_view(jpeg, len), width, height);
    });
}

BREK_EXPORT uint8_t brek_mirror_is_phone_attached(const char* session_name) {
    return guard([&]() -> uint8_t {
        auto name = arg_text(session_name);
        return name && brek::mirror::is_phone_attached(*name) ? 1 : 0;
    });
}

BREK_EXPORT char* brek_mirror_terminal_json(const char* session_name) {
    return guard([&]() -> char* {
        auto name = arg_text(session_name);
        if (!name) return nullptr;
        for (const auto& t : brek::mirror::list_terminals())
            if (t.session_id == *name && t.state == "attached") return brek::ffi::json_to_cstring(brek::mirror::to_json(t));
        return nullptr;
    });
}

BREK_EXPORT void brek_mirror_mark_mac_active(const char* session_name, uint16_t cols, uint16_t rows) {
    guard([&] {
        if (auto name = arg_text(session_name)) brek::mirror::mark_mac_active(*name, cols, rows);
    });
}

BREK_EXPORT void brek_mirror_set_callbacks_to_terminal(const char* session_name, BrekTerminal* term) {
    guard([&] {
        auto name = arg_text(session_name);
        if (!name || !term) return;
        // The setters drop the callables for a name that is not registered.
        brek::mirror::set_input_callback(*name, [term](std::string_view bytes) {
            // A keystroke the child cannot take is lost, as on a real terminal.
            (void)brek_pty_write(term, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        });
        brek::mirror::set_resize_callback(*name,
                                          [term](uint16_t cols, uint16_t rows) { brek_resize(term, cols, rows); });
        brek::mirror::set_snapshot_callback(*name,
                                            [term] { return term->session->with_emulator(&encode_terminal_as_ansi); });
    });
}

BREK_EXPORT void brek_mirror_set_grid_changed_callback(const char* session_name, void* context,
                                                       BrekMirrorGridChangedFn fn) {
    guard([&] {
        auto name = arg_text(session_name);
        if (name && fn) brek::mirror::set_grid_changed_callback(*name, fn, context);
    });
}

BREK_EXPORT void brek_mirror_set_phone_attached_callback(const char* session_name, void* context, BrekMirrorFlagFn fn) {
    guard([&] {
        auto name = arg_text(session_name);
        if (name && fn) brek::mirror::set_phone_attached_callback(*name, fn, context);
    });
}

BREK_EXPORT void brek_mirror_set_phone_connected_callback(const char* session_name, void* context,
                                                          BrekMirrorFlagFn fn) {
    guard([&] {
        auto name = arg_text(session_name);
        if (name && fn) brek::mirror::set_phone_connected_callback(*name, fn, context);
    });
}

BREK_EXPORT void brek_mirror_set_attach_callback(BrekMirrorAttachFn fn) {
    guard([&] { brek::mirror::set_attach_callback(fn); });
}

BREK_EXPORT void brek_mirror_set_activity_json(const char* json) {
    guard([&] {
        constexpr const char* kName = "brek_mirror_set_activity_json";
        auto j = parse_arg(kName, json);
        if (!j) return;
        auto map = activity_map(*j);
        if (!map) return parse_failed(kName, map.error().message);
        brek::mirror::set_activity(*map);
    });
}

BREK_EXPORT void brek_mirror_set_activity_by_id_json(const char* json) {
    guard([&] {
        constexpr const char* kName = "brek_mirror_set_activity_by_id_json";
        auto j = parse_arg(kName, json);
        if (!j) return;
        auto map = activity_map(*j);
        if (!map) return parse_failed(kName, map.error().message);
        std::map<int64_t, double> by_id;
        for (const auto& [key, time] : *map)
            if (auto id = positive_row_id(key)) by_id[*id] = time;
        brek::mirror::set_activity_by_id(by_id);
    });
}

BREK_EXPORT void brek_mirror_set_active_metadata_json(const char* json) {
    guard([&] {
        constexpr const char* kName = "brek_mirror_set_active_metadata_json";
        auto j = parse_arg(kName, json);
        if (!j) return;
        if (j->is_null()) return brek::mirror::set_active_metadata({});
        auto metas = brek::mirror::active_metas_from_json(*j);
        if (!metas) return parse_failed(kName, metas.error().message);
        brek::mirror::set_active_metadata(*metas);
    });
}

BREK_EXPORT void brek_mirror_set_detached_sessions_json(const char* json) {
    guard([&] {
        constexpr const char* kName = "brek_mirror_set_detached_sessions_json";
        auto j = parse_arg(kName, json);
        if (!j) return;
        if (j->is_null()) return brek::mirror::set_detached_sessions({});
        auto infos = brek::mirror::terminal_infos_from_json(*j);
        if (!infos) return parse_failed(kName, infos.error().message);
        brek::mirror::set_detached_sessions(std::move(*infos));
    });
}

}  // extern "C"
