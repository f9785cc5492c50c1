#include "phone/phone.h"

#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace brek::phone {
namespace {

constexpr std::string_view kLog = "brek_core::phone";

bool take_bool(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}
bool take_text(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Sets field i (declaration order) from v; false when v has the wrong type.
bool set_field(Prefs& p, size_t i, const nlohmann::json& v) {
    switch (i) {
        case 0: return take_bool(v, p.calls);
        case 1: return take_bool(v, p.quiet);
        case 2: return take_text(v, p.quiet_from);
        case 3: return take_text(v, p.quiet_to);
        case 4: return take_bool(v, p.notify_done);
        case 5: return take_bool(v, p.notify_questions);
    }
    return false;
}

constexpr std::string_view kNames[] = {"calls", "quiet", "quiet_from", "quiet_to", "notify_done", "notify_questions"};

std::optional<uint32_t> unsigned_part(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::tm> local_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return tm;
}

}  // namespace

std::optional<std::filesystem::path> brek_dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".brek";
}

std::optional<std::filesystem::path> prefs_path() {
    auto dir = brek_dir();
    if (!dir) return std::nullopt;
    return *dir / "phone-prefs.json";
}

Prefs parse(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v) return Prefs{};
    Prefs p;
    if (v->is_object()) {
        for (size_t i = 0; i < std::size(kNames); ++i)
            if (auto it = v->find(std::string(kNames[i])); it != v->end() && !set_field(p, i, *it)) return Prefs{};
        return p;
    }
    if (v->is_array()) {
        if (v->size() > std::size(kNames)) return Prefs{};
        for (size_t i = 0; i < v->size(); ++i)
            if (!set_field(p, i, (*v)[i])) return Prefs{};
        return p;
    }
    return Prefs{};
}

Prefs load() {
    auto path = prefs_path();
    if (!path) return Prefs{};
    auto text = paths::read_file(*path, 1 << 20);
    if (!text || !text::is_valid_utf8(*text)) return Prefs{};
    return parse(*text);
}

std::optional<uint32_t> minutes(std::string_view text) {
    const std::string t = text::trim(text);
    const auto colon = t.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto h = unsigned_part(std::string_view(t).substr(0, colon));
    auto m = unsigned_part(std::string_view(t).substr(colon + 1));
    if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
    return *h * 60 + *m;
}

uint32_t local_minute_now() {
    auto tm = local_now();
    return tm ? static_cast<uint32_t>(tm->tm_hour * 60 + tm->tm_min) : 0;
}

std::optional<nlohmann::json> call_gate(const Prefs& p, uint32_t now) {
    if (!p.calls)
        return nlohmann::json{{"detail", "the user turned off calls from Brek (Settings \u2192 Phone); send a "
                                         "notification instead"},
                              {"result", "calls_off"}};
    if (!p.quiet) return std::nullopt;
    auto from = minutes(p.quiet_from);
    auto to = minutes(p.quiet_to);
    if (!from || !to || *from == *to) return std::nullopt;
    const bool inside = *from < *to ? (*from <= now && now < *to) : (now >= *from || now < *to);
    if (!inside) return std::nullopt;
    return nlohmann::json{{"detail", "the user's quiet hours (" + p.quiet_from + "-" + p.quiet_to +
                                         ", Settings \u2192 Phone); send a notification instead"},
                          {"result", "quiet_hours"}};
}

bool allow_notify(const Prefs& p, std::string_view kind) {
    if (kind == "claude-stop" || kind == "build" || kind == "idle") return p.notify_done;
    if (kind == "human-gate") return p.notify_questions;
    return true;
}

void log_test_call(const std::string& result) {
    auto dir = brek_dir();
    if (!dir) return;
    if (auto tm = local_now()) {
        const std::string line =
            fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} who=user (Settings \u2192 Phone, Test call) result={}\n",
                        tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, result);
        // One write on an O_APPEND descriptor: concurrent test calls never interleave inside a line.
        UniqueFd fd(::open((*dir / "phone-test-calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (fd.open()) (void)write_all(fd.get(), line);
    }
    log::info(kLog, "phone: test call from Settings: {}", result);
}

}  // namespace brek::phone
