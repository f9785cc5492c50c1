// Hint records and their lines, the switch files and the floors.

#include "recall_hints/recall_hints.h"

#include "base/env.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "recall_head/recall_head.h"
#include "session_target/unicode.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

namespace brek::recall_hints {

namespace {

constexpr std::array<std::string_view, 15> kNoTitle{"note",   "notes",   "todo",    "misc",     "info",
                                                    "next",   "fact",    "test",    "update",   "updates",
                                                    "memory", "general", "context", "progress", "decision"};
constexpr float kDefaultFloor = 0.84f;
constexpr size_t kSettingsLimit = 1 << 20;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = paths::read_file(path, kSettingsLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<double> settings_floor(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto* recall = json::member(*doc, "recall");
    if (!recall || !recall->is_object()) return std::nullopt;
    const auto* floor = json::member(*recall, "hint_floor");
    if (!floor || !floor->is_number()) return std::nullopt;
    return floor->get<double>();
}

}  // namespace

std::string_view store_name(Store s) {
    switch (s) {
        case Store::Memory:
            return "memory";
        case Store::Journal:
            return "journal";
        case Store::Goal:
            return "goal";
        case Store::Research:
            return "research";
        case Store::Rule:
            return "rule";
    }
    return "memory";
}

std::optional<Store> parse_store(std::string_view text) {
    const std::string t = text::ascii_lower(text::trim_unicode(text));
    if (t == "memory") return Store::Memory;
    if (t == "journal") return Store::Journal;
    if (t == "goal" || t == "goals") return Store::Goal;
    if (t == "research") return Store::Research;
    if (t == "rule" || t == "rules" || t == "house_rule") return Store::Rule;
    return std::nullopt;
}

std::optional<std::string> cut_title(std::string_view text) {
    namespace uni = session_target::unicode;
    for (auto line : text::lines(text)) {
        if (text::trim_unicode(line).empty()) continue;
        std::string collapsed;
        for (auto w : text::unicode_words(line)) {
            if (!collapsed.empty()) collapsed += ' ';
            collapsed.append(w);
        }
        std::u32string chars = text::to_utf32(collapsed);
        auto keep = [](char32_t c) { return uni::is_alnum(c); };
        auto first = std::find_if(chars.begin(), chars.end(), keep);
        auto last = std::find_if(chars.rbegin(), chars.rend(), keep).base();
        if (first >= last) return std::nullopt;
        std::string core;
        for (auto it = first; it != last; ++it) uni::append(core, uni::lower(*it));
        if (std::find(kNoTitle.begin(), kNoTitle.end(), core) != kNoTitle.end()) return std::nullopt;
        if (chars.size() <= 80) return collapsed;
        chars.resize(79);
        return text::from_utf32(chars) + "…";
    }
    return std::nullopt;
}

std::optional<Hint> Hint::make(Store store, int64_t id, std::string_view title_text, std::string_view origin,
                               std::optional<std::string_view> extra, double at, float score) {
    auto title = cut_title(title_text);
    if (!title) return std::nullopt;
    Hint h;
    h.title = std::move(*title);
    h.origin = std::string(text::trim_unicode(origin));
    if (extra && !text::trim_unicode(*extra).empty()) h.extra = std::string(text::trim_unicode(*extra));
    h.id = id;
    h.at = at;
    h.score = score;
    h.store = store;
    return h;
}

std::string age_text(double seconds) {
    const double s = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    if (s < 3600) return fmt::format("{} min", std::max<int64_t>(int64_t(s / 60), 1));
    if (s < 86400) return fmt::format("{} h", int64_t(s / 3600));
    return fmt::format("{} d", int64_t(s / 86400));
}

std::string day_month(double at) {
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const double t = std::isfinite(at) ? at : 0.0;
    const year_month_day d{floor<days>(sys_seconds{seconds{int64_t(std::floor(t))}})};
    return fmt::format("{} {}", unsigned(d.day()), kMonths[unsigned(d.month()) - 1]);
}

double now_unix() {
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return t < 0 ? 0 : t;
}

std::string Hint::line(double now) const {
    const std::string where = origin.empty() ? "this Mac" : origin;
    const std::string age = age_text(std::max(now - at, 0.0));
    switch (store) {
        case Store::Memory:
            return fmt::format("Related memory: {} (memory #{}, {}, {})", title, id, where, age);
        case Store::Journal:
            if (extra)
                return fmt::format("Related journal beat: {} (journal #{}, {}, {}, {})", title, id, *extra, where, age);
            return fmt::format("Related journal beat: {} (journal #{}, {}, {})", title, id, where, age);
        case Store::Goal:
            return fmt::format("Related goal: G-{} {} ({}, {})", id, title, extra.value_or("open"), where);
        case Store::Research:
            return fmt::format("Related research: {} (research #{}, {})", title, id, day_month(at));
        case Store::Rule:
            return fmt::format("Related rule: {} (rule #{}, {})", title, id, extra.value_or("system"));
    }
    return title;
}

std::string message_block(const std::vector<Hint>& hints, double now) {
    if (hints.empty()) return {};
    std::string out =
        "\n\n[brek-recall] Related items exist; fetch one with its get action and the id shown, if useful.";
    for (const auto& h : hints) out += "\n" + h.line(now);
    return out;
}

bool enabled_in(const std::filesystem::path& folder, bool for_briefs) {
    std::error_code ec;
    if (std::filesystem::exists(folder / "recall.off", ec)) return false;
    return !std::filesystem::exists(folder / fmt::format("recall.off.{}", for_briefs ? "A" : "inbound"), ec);
}

bool enabled(bool for_briefs) {
    auto home = env::value("HOME");
    if (!home || home->empty()) return true;
    return enabled_in(std::filesystem::path(*home) / ".brek", for_briefs);
}

std::optional<float> hint_floor_from(const std::optional<std::string>& user_settings,
                                     const std::optional<std::string>& app_settings,
                                     const std::optional<std::string>& floor_file) {
    if (auto v = settings_floor(user_settings)) return float(*v);
    if (auto v = settings_floor(app_settings)) return float(*v);
    if (floor_file)
        if (auto v = recall_head::read_number(*floor_file)) return float(*v);
    return std::nullopt;
}

float min_floor() {
    auto home_text = env::value("HOME");
    if (!home_text || home_text->empty()) return kDefaultFloor;
    const std::filesystem::path home(*home_text);
    // The application's settings live in its data folder ($XDG_DATA_HOME/BrekTerminal).
    std::filesystem::path data = home / ".local" / "share";
    if (auto xdg = env::value("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute())
        data = *xdg;
    auto v =
        hint_floor_from(read_text(home / ".brek" / "user" / "config.json"),
                        read_text(data / "BrekTerminal" / "config.json"), read_text(home / ".brek" / "recall.floor"));
    if (!v || !std::isfinite(*v)) return kDefaultFloor;
    return std::clamp(*v, 0.70f, 0.99f);
}

std::optional<float> percentile(std::vector<float> values, double fraction) {
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const double p = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double n = double(values.size());
    const auto k = int64_t(std::ceil(p * n - 0.000001));
    const int64_t pos = std::max<int64_t>(std::min<int64_t>(k, int64_t(values.size())), 1);
    return values[size_t(pos - 1)];
}

std::pair<float, float> floors_from(const std::vector<float>& scores) {
    if (scores.size() < 20) return {0.88f, 0.92f};
    const float floor = percentile(scores, 0.95).value_or(0.88f);
    const float high = std::max(percentile(scores, 0.99).value_or(0.92f), floor);
    return {floor, high};
}

std::pair<float, float> floors(sql::Connection& conn, Store store, double now) {
    std::vector<float> scores;
    if (auto stmt = conn.prepare("SELECT score FROM cs_recall_scores WHERE store = ?1 AND at > ?2");
        stmt && stmt->bind(1, store_name(store)) && stmt->bind(2, now - 2592000.0)) {
        while (true) {
            auto more = stmt->step();
            if (!more || !*more) break;
            scores.push_back(float(stmt->real(0)));
        }
    }
    return floors_from(scores);
}

}  // namespace brek::recall_hints
