#include "health_words/health_words.h"

#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brek::health_words {

namespace {

using Words = std::initializer_list<std::string_view>;

bool among(std::string_view token, Words words) { return std::ranges::find(words, token) != words.end(); }

bool is_glass(std::string_view t) { return among(t, {"cup", "cups", "glass", "glasses"}); }
bool dont_know(std::string_view t) {
    return among(t, {"idk", "skip", "know", "sure", "dunno", "unsure", "forgot", "remember"});
}

locale_t utf8_locale() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_letter(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (c < 0xAA) return false;
    const locale_t loc = utf8_locale();
    return loc ? iswalpha_l(static_cast<wint_t>(c), loc) != 0 : true;
}

char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t loc = utf8_locale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

// A whole token as a decimal number (strtod's reading, which also takes inf and nan).
std::optional<double> decimal(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const std::string text(token);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> value_of(std::string_view token) {
    if (const size_t colon = token.find(':'); colon != std::string_view::npos) {
        auto left = decimal(token.substr(0, colon));
        auto right = decimal(token.substr(colon + 1));
        if (left && right && *right < 60) return *left + *right / 60;
        return std::nullopt;
    }
    if (auto d = decimal(token)) return d;
    return word(token);
}

std::optional<double> fraction_word(const std::vector<std::string>& t, size_t i) {
    if (i >= t.size()) return std::nullopt;
    auto w = word(t[i]);
    if (w && *w > 0 && *w < 1) return w;
    return std::nullopt;
}

std::optional<int> small_whole(const std::vector<std::string>& t, size_t i) {
    if (i >= t.size() || t[i].empty() || !std::ranges::all_of(t[i], [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (t[i].size() > 2) return std::nullopt;
    const int n = std::atoi(t[i].c_str());
    return n < 60 ? std::optional<int>(n) : std::nullopt;
}

bool unit_of_water(std::string_view t) { return is_litre(t) || is_ml(t) || is_glass(t); }

}  // namespace

std::optional<double> word(std::string_view t) {
    static constexpr std::array<std::pair<std::string_view, double>, 24> kWords = {{
        {"a", 1},         {"an", 1},       {"no", 0},         {"zero", 0},      {"none", 0},     {"one", 1},
        {"two", 2},       {"three", 3},    {"four", 4},       {"five", 5},      {"six", 6},      {"seven", 7},
        {"eight", 8},     {"nine", 9},     {"ten", 10},       {"eleven", 11},   {"twelve", 12},  {"thirteen", 13},
        {"fourteen", 14}, {"fifteen", 15}, {"sixteen", 16},   {"twenty", 20},   {"half", 0.5},   {"quarter", 0.25},
    }};
    for (const auto& [w, v] : kWords)
        if (w == t) return v;
    return std::nullopt;
}

bool is_hour(std::string_view t) { return among(t, {"h", "hr", "hrs", "hour", "hours"}); }
bool is_minute(std::string_view t) { return among(t, {"m", "min", "mins", "minute", "minutes"}); }
bool is_litre(std::string_view t) { return among(t, {"l", "lt", "ltr", "litre", "liter", "litres", "liters"}); }
bool is_ml(std::string_view t) {
    return among(t, {"ml", "millilitre", "milliliter", "millilitres", "milliliters"});
}

double round2(double value) { return std::round(value * 100) / 100; }

std::vector<std::string> tokens(std::string_view phrase) {
    const std::u32string chars = text::to_utf32(phrase);
    std::vector<std::string> out;
    std::u32string current;
    bool number = false;
    auto finish = [&] {
        if (!current.empty()) out.push_back(text::from_utf32(current));
        current.clear();
    };
    for (size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = lower(chars[i]);
        const bool digit = c >= '0' && c <= '9';
        if (digit) {
            if (!number) finish();
            number = true;
            current += c;
        } else if ((c == '.' || c == ',' || c == ':') && number && !current.empty() && i + 1 < chars.size() &&
                   chars[i + 1] >= '0' && chars[i + 1] <= '9') {
            current += (c == ',') ? U'.' : c;
        } else if (is_letter(c)) {
            if (number) finish();
            number = false;
            current += c;
        } else {
            finish();
            number = false;
        }
    }
    finish();
    return out;
}

std::vector<Piece> pieces(std::string_view phrase) {
    const auto t = tokens(phrase);
    std::vector<Piece> out;
    size_t i = 0;
    auto at = [&](size_t k) -> std::string_view { return k < t.size() ? std::string_view(t[k]) : std::string_view(); };
    while (i < t.size()) {
        const std::string& token = t[i];
        if (dont_know(token)) {
            out.push_back({Kind::Unknown, 0});
            ++i;
            continue;
        }
        auto v = value_of(token);
        if (!v) {
            ++i;
            continue;
        }
        if (token == "a" || token == "an" || token == "no") {
            const auto next = at(i + 1);
            if (!(is_litre(next) || is_glass(next) || is_hour(next))) {
                ++i;
                continue;
            }
        }
        if (token == "half" || token == "quarter") {
            size_t u = i + 1;
            if (at(u) == "a" || at(u) == "an") ++u;
            if (is_litre(at(u))) {
                out.push_back({Kind::Litres, *v});
                i = u + 1;
            } else if (is_hour(at(u))) {
                out.push_back({Kind::Hours, *v});
                i = u + 1;
            } else {
                ++i;
            }
            continue;
        }
        double value = *v;
        size_t j = i + 1;
        if (at(j) == "and") {
            if ((at(j + 1) == "a" || at(j + 1) == "an") && fraction_word(t, j + 2)) {
                value += *fraction_word(t, j + 2);
                j += 3;
            } else if (fraction_word(t, j + 1)) {
                value += *fraction_word(t, j + 1);
                j += 2;
            }
        }
        if (j >= t.size()) {
            out.push_back({Kind::Bare, value});
            i = j;
            continue;
        }
        const std::string_view unit = t[j];
        if (is_hour(unit)) {
            if (auto minutes = small_whole(t, j + 1)) {
                if (is_minute(at(j + 2))) {
                    out.push_back({Kind::Hours, value + *minutes / 60.0});
                    i = j + 3;
                } else if (unit_of_water(at(j + 2))) {
                    out.push_back({Kind::Hours, value});
                    i = j + 1;
                } else {
                    out.push_back({Kind::Hours, value + *minutes / 60.0});
                    i = j + 2;
                }
            } else if (at(j + 1) == "and" && at(j + 2) == "a" && fraction_word(t, j + 3)) {
                out.push_back({Kind::Hours, value + *fraction_word(t, j + 3)});
                i = j + 4;
            } else {
                out.push_back({Kind::Hours, value});
                i = j + 1;
            }
        } else if (is_minute(unit)) {
            out.push_back({Kind::Hours, value / 60});
            i = j + 1;
        } else if (is_litre(unit)) {
            out.push_back({Kind::Litres, value});
            i = j + 1;
        } else if (is_ml(unit)) {
            out.push_back({Kind::Litres, value / 1000});
            i = j + 1;
        } else if (is_glass(unit)) {
            out.push_back({Kind::Litres, value * 0.25});
            i = j + 1;
        } else {
            out.push_back({Kind::Bare, value});
            i = j;
        }
    }
    return out;
}

std::optional<SleepAndWater> sleep_and_water(std::string_view phrase) {
    std::vector<double> sleep, water, bare;
    for (const auto& p : pieces(phrase)) {
        if (p.kind == Kind::Hours) sleep.push_back(p.value);
        else if (p.kind == Kind::Litres) water.push_back(p.value);
        else if (p.kind == Kind::Bare) bare.push_back(p.value);
    }
    for (double b : bare) {
        if (sleep.empty()) sleep.push_back(b);
        else if (water.empty()) water.push_back(b);
        else return std::nullopt;
    }
    if (sleep.size() > 1 || water.size() > 1 || (sleep.empty() && water.empty())) return std::nullopt;
    SleepAndWater out;
    if (!sleep.empty()) {
        if (!(sleep[0] >= 0 && sleep[0] <= 24)) return std::nullopt;
        out.sleep = round2(sleep[0]);
    }
    if (!water.empty()) {
        if (!(water[0] >= 0 && water[0] <= 10)) return std::nullopt;
        out.water = round2(water[0]);
    }
    return out;
}

namespace {

std::optional<double> one_of(std::string_view phrase, Kind kind, double limit) {
    std::vector<double> kept;
    for (const auto& p : pieces(phrase))
        if (p.kind == kind || p.kind == Kind::Bare) kept.push_back(p.value);
    if (kept.size() != 1 || !(kept[0] >= 0 && kept[0] <= limit)) return std::nullopt;
    return round2(kept[0]);
}

}  // namespace

std::optional<double> hours(std::string_view phrase) { return one_of(phrase, Kind::Hours, 24); }
std::optional<double> litres(std::string_view phrase) { return one_of(phrase, Kind::Litres, 10); }

}  // namespace brek::health_words
