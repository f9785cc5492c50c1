#include "user_device/user_device.h"

#include "base/text.h"

#include <charconv>
#include <cmath>

namespace brek::user_device {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    return s;
}

std::optional<Kind> kind_from(std::string_view text) {
    if (text == "call") return Kind::Call;
    if (text == "typing") return Kind::Typing;
    if (text == "phone chat") return Kind::PhoneChat;
    return std::nullopt;
}

std::optional<double> parse_seconds(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::string_view kind_text(Kind kind) {
    switch (kind) {
    case Kind::Call: return "call";
    case Kind::Typing: return "typing";
    case Kind::PhoneChat: return "phone chat";
    }
    return "typing";
}

std::string clean_place(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (kept.size() == kPlaceChars) break;
        if (ascii_alpha(c) || ascii_digit(c) || c == ' ' || c == '-') kept += c;
    }
    return text::trim(kept);
}

Device Device::make(std::string_view place, Kind kind) { return Device{clean_place(place), kind}; }

std::optional<Device> Device::from_key(std::string_view key) {
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string place = clean_place(key.substr(0, bar));
    if (place.empty()) return std::nullopt;
    auto kind = kind_from(key.substr(bar + 1));
    if (!kind) return std::nullopt;
    return Device{std::move(place), *kind};
}

std::string Device::key() const { return place + "|" + std::string(kind_text(kind)); }

std::string line(const Device& d) {
    return std::string(kLineStart) + "the " + d.place + " (" + std::string(kind_text(d.kind)) + ").";
}

std::string with_line(const std::optional<std::string>& l, std::string_view text) {
    if (!l) return std::string(text);
    return *l + "\n" + std::string(text);
}

std::pair<std::optional<std::string>, std::string> split_line(std::string_view text) {
    const std::string_view rest = trim_left(text);
    if (!rest.starts_with(kLineStart)) return {std::nullopt, std::string(text)};
    const auto nl = rest.find('\n');
    std::string_view first = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    while (!first.empty() && blank(first.back())) first.remove_suffix(1);
    return {std::string(first), nl == std::string_view::npos ? std::string() : std::string(rest.substr(nl + 1))};
}

std::optional<std::string> meta_device(const std::optional<std::string>& meta) {
    if (!meta) return std::nullopt;
    std::string_view m = *meta;
    const auto at = m.find("\"user_device\"");
    if (at == std::string_view::npos) return std::nullopt;
    m = trim_left(m.substr(at + 13));
    if (!m.starts_with(':')) return std::nullopt;
    m = trim_left(m.substr(1));
    if (!m.starts_with('"')) return std::nullopt;
    m.remove_prefix(1);
    const auto end = m.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(m.substr(0, end));
}

bool is_slash_command(std::string_view text) {
    std::string_view t = trim_left(text);
    if (!t.starts_with('/')) return false;
    t.remove_prefix(1);
    size_t n = 0;
    while (n < t.size() && !blank(t[n])) ++n;
    const std::string_view word = t.substr(0, n);
    if (word.empty() || !ascii_alpha(word.front())) return false;
    for (char c : word)
        if (!ascii_alpha(c) && !ascii_digit(c) && c != '_' && c != '-' && c != ':') return false;
    return true;
}

std::optional<Device> device_of(std::string_view kind, std::string_view from_session, std::string_view from_machine,
                                std::string_view body, const std::optional<std::string>& meta) {
    if (is_slash_command(body)) return std::nullopt;
    if (kind == "message" && from_session.starts_with("user-phone") && from_machine == "ios")
        return Device{"iPhone", Kind::PhoneChat};
    auto from_meta = [&]() -> std::optional<Device> {
        auto key = meta_device(meta);
        if (!key) return std::nullopt;
        return Device::from_key(*key);
    };
    if (kind == "user_typed") return from_meta();
    if (kind == "voice-in" || kind == "voice_transcript") {
        if (!trim_left(body).starts_with("[voice:transcript]")) return std::nullopt;
        return from_meta();
    }
    return std::nullopt;
}

Decision decide(std::string_view previous_state, const Device& device, const std::optional<std::string>& this_mac,
                double now_seconds) {
    const std::string new_state = device.key() + "|" + std::to_string(static_cast<int64_t>(std::trunc(now_seconds)));
    const std::string previous = text::trim(previous_state);
    std::optional<Device> before;
    std::optional<double> at;
    if (const auto bar = previous.rfind('|'); bar != std::string::npos) {
        before = Device::from_key(std::string_view(previous).substr(0, bar));
        at = parse_seconds(std::string_view(previous).substr(bar + 1));
    }
    if (before && at) {
        if (*before == device) return {};
        if (now_seconds - *at < kAnnounceGapSeconds) return {};
        return {line(device), new_state};
    }
    if (this_mac && device.kind == Kind::Typing && device.place == *this_mac) return {std::nullopt, new_state};
    return {line(device), new_state};
}

std::string mac_kind(std::string_view name) {
    static constexpr std::string_view kKinds[] = {"MacBook Air", "MacBook Pro", "MacBook", "Mac mini",
                                                  "Mac Studio",  "Mac Pro",     "iMac"};
    std::string_view model = name;
    size_t cut = std::string_view::npos;
    size_t cut_len = 0;
    if (auto a = name.rfind("'s "); a != std::string_view::npos) cut = a, cut_len = 3;
    if (auto b = name.rfind("\u2019s "); b != std::string_view::npos && (cut == std::string_view::npos || b > cut))
        cut = b, cut_len = std::string_view("\u2019s ").size();
    if (cut != std::string_view::npos) model = name.substr(cut + cut_len);
    for (auto k : kKinds)
        if (model.find(k) != std::string_view::npos) return std::string(k);
    return "Mac";
}

std::string call_place(std::string_view place, std::string_view fallback) {
    const std::string t = text::trim(place);
    if (t.empty() || t == "Mac") return std::string(fallback);
    if (t == "Phone") return "iPhone";
    return t;
}

}  // namespace brek::user_device
