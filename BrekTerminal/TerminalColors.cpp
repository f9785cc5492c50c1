#include "TerminalColors.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace TerminalColors {
namespace {

double linear(double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

uint8_t linToSRGB(double x) {
    x = std::clamp(x, 0.0, 1.0);
    const double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return uint8_t(std::clamp(std::round(v * 255.0), 0.0, 255.0));
}

uint8_t blendByte(uint8_t c, uint8_t towards, double t) {
    return uint8_t(std::clamp(std::round(t * towards + (1 - t) * c), 0.0, 255.0));
}

Rgb8 unpack(uint32_t p) { return {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)}; }

const std::unordered_map<uint32_t, uint32_t>& claudeDarkToLight() {
    static const std::unordered_map<uint32_t, uint32_t> table = {
        {0xAF87FF, 0x8700FF}, {0x47584A, 0xC7E1CB}, {0x374146, 0xE6F5FA}, {0x00CCCC, 0x009999},
        {0x38A660, 0x2F9D44}, {0xB1B9F9, 0x5769F7}, {0xFD5DB1, 0xFF0087}, {0x7A2936, 0xFFA8B4},
        {0xCFD7FF, 0x899BFF}, {0x413C41, 0xFAF5FA}, {0x69484D, 0xFDD2D8}, {0x48968C, 0x006666},
        {0x7AB4E8, 0x2563EB}, {0xB3596B, 0xD1454B}, {0x888888, 0x999999}, {0xB1C3FF, 0x7587FF},
        {0xFF6B80, 0xAB2B3F}, {0xA6A6A6, 0xB7B7B7}, {0x93A5FF, 0x5769F7}, {0xFF7814, 0xFF6A00},
        {0x505370, 0x272F6F}, {0xEB9F7F, 0xF59575}, {0xFFA546, 0xFF9632}, {0x264F78, 0xB4D5FF},
        {0x262626, 0xF5F5F5}, {0x999999, 0x666666}, {0x505050, 0xAFAFAF}, {0x225C2B, 0x69DB7C},
        {0xC1C1C1, 0x8E8E8E}, {0x4EBA65, 0x2C7A39}, {0xFFFFFF, 0x000000}, {0x373737, 0xF0F0F0},
        {0x464646, 0xFCFCFC}, {0xFFC107, 0x966C1E}, {0xFFDF39, 0xC89E50},
    };
    return table;
}

}  // namespace

double lum(Rgb8 c) {
    return 0.2126 * linear(c.r / 255.0) + 0.7152 * linear(c.g / 255.0) + 0.0722 * linear(c.b / 255.0);
}

double contrastPacked(uint32_t a, uint32_t b) {
    const double la = lum(unpack(a)), lb = lum(unpack(b));
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb8 lightenDarkBgForLight(Rgb8 c) {
    const double l = lum(c);
    if (l >= 0.4) return c;
    const double t = 0.82 + 0.1 * (1 - l / 0.4);
    return {blendByte(c.r, 255, t), blendByte(c.g, 255, t), blendByte(c.b, 255, t)};
}

Rgb8 darkenIfPaleForLight(Rgb8 c) {
    const double l = lum(c);
    if (l <= 0.45) return c;
    const double target = 0.16 - 0.13 * std::min((l - 0.45) / 0.55, 1.0);
    const double k = target / l;
    return {linToSRGB(linear(c.r / 255.0) * k), linToSRGB(linear(c.g / 255.0) * k), linToSRGB(linear(c.b / 255.0) * k)};
}

Rgb8 rgb8(const QColor& color) {
    if (!color.isValid()) return {255, 255, 255};
    const QColor srgb = color.toRgb();
    auto byte = [](float c) -> uint8_t { return c >= 1 ? 255 : uint8_t(std::round(std::max(c, 0.0f) * 255)); };
    return {byte(srgb.redF()), byte(srgb.greenF()), byte(srgb.blueF())};
}

QColor textOnSurface(const QColor& color, const Theme& theme) {
    if (theme.isDark || !color.isValid()) return color;
    const QColor c = color.toRgb();
    const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
    const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    if (l <= 0.13) return color;
    const double k = std::min(0.13 / l, 1.0);
    QColor out = QColor::fromRgb(linToSRGB(r * k), linToSRGB(g * k), linToSRGB(b * k));
    out.setAlphaF(c.alphaF());
    return out;
}

Palette buildPalette(TerminalAgentKind kind, const Theme& theme) {
    Palette p{};
    for (size_t i = 0; i < 16 && i < theme.ansi16.size(); ++i) p[i] = theme.ansi16[i];
    static constexpr uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) p[16 + 36 * r + 6 * g + b] = {levels[r], levels[g], levels[b]};
    for (int i = 0; i < 24; ++i) {
        const uint8_t v = uint8_t(8 + 10 * i);
        p[232 + i] = {v, v, v};
    }
    if (kind == TerminalAgentKind::codex) {
        p[4] = rgb8(textOnSurface(theme.accentDim, theme));
        p[6] = p[12] = p[14] = rgb8(textOnSurface(theme.accent, theme));
    }
    return p;
}

Rgb8 resolveColor(const FfiColor& color, bool isBackground, const Palette& palette, TerminalAgentKind kind,
                  const Theme& theme) {
    auto lightFix = [&](Rgb8 c) { return isBackground ? lightenDarkBgForLight(c) : darkenIfPaleForLight(c); };
    switch (color.tag) {
        case BREK_COLOR_NAMED:
        case BREK_COLOR_INDEXED: {
            const Rgb8 entry = palette[color.tag == BREK_COLOR_NAMED ? (color.r & 0x0F) : color.r];
            return theme.isDark ? entry : lightFix(entry);
        }
        case BREK_COLOR_RGB: {
            const Rgb8 c{color.r, color.g, color.b};
            if (theme.isDark) return c;
            if (c == (isBackground ? theme.terminalDefaultBg : theme.terminalDefaultFg)) return c;
            if (kind == TerminalAgentKind::claude) {
                if (isBackground && c == Rgb8{255, 255, 255}) return lightenDarkBgForLight(c);
                const auto& table = claudeDarkToLight();
                if (auto it = table.find(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b); it != table.end())
                    return {uint8_t(it->second >> 16), uint8_t(it->second >> 8), uint8_t(it->second)};
            }
            return lightFix(c);
        }
        default: return isBackground ? theme.terminalDefaultBg : theme.terminalDefaultFg;
    }
}

uint32_t dimmed(uint32_t fg, uint32_t bg) {
    static std::unordered_map<uint64_t, uint32_t> memo;
    const uint64_t key = uint64_t(fg) << 32 | bg;
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    const double target = std::min(contrastPacked(fg, bg), 4.5);
    uint32_t result = fg;
    for (double t : {0.35, 0.28, 0.20, 0.12, 0.05}) {
        uint32_t candidate = fg & 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const double f = (fg >> shift) & 0xFF, b = (bg >> shift) & 0xFF;
            const double v = std::min(std::round(f + t * (b - f)), 255.0);
            candidate |= uint32_t(v) << shift;
        }
        if (contrastPacked(candidate, bg) >= target) {
            result = candidate;
            break;
        }
    }
    if (memo.size() > 4096) memo.clear();
    memo.emplace(key, result);
    return result;
}

std::array<float, 4> cursorColorForAgent(TerminalAgentKind kind, const Theme& theme) {
    if (kind == TerminalAgentKind::codex && theme.accent.isValid()) {
        const QColor c = theme.accent.toRgb();
        return {float(c.redF()), float(c.greenF()), float(c.blueF()), 0.82f};
    }
    return theme.cursorColor;
}

}  // namespace TerminalColors
