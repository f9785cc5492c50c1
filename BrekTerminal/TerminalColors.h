#pragma once
// Cell colours: the core's colours (default, 16 named, 256 indexed, direct)
// turned into RGB for the theme in force and the agent in the pane. Dark
// themes show them as they are; light themes lighten dark backgrounds and
// darken pale foregrounds; faint text keeps a readable contrast. Main thread.

#include "Theme.h"
#include "TerminalAgentKind.h"
#include "brek_terminal.h"

#include <array>
#include <cstdint>

namespace TerminalColors {

using Palette = std::array<Rgb8, 256>;

Palette buildPalette(TerminalAgentKind kind, const Theme& theme);

Rgb8 resolveColor(const FfiColor& color, bool isBackground, const Palette& palette, TerminalAgentKind kind,
                  const Theme& theme);

// Faint foreground f on background b (both packed), memoised.
uint32_t dimmed(uint32_t fg, uint32_t bg);

// WCAG 2.0 relative luminance and contrast ratio.
double lum(Rgb8 c);
double contrastPacked(uint32_t a, uint32_t b);

Rgb8 lightenDarkBgForLight(Rgb8 c);
Rgb8 darkenIfPaleForLight(Rgb8 c);

// A platform colour as three bytes; white when it cannot be converted to sRGB.
Rgb8 rgb8(const QColor& color);

// In a light theme, a bright colour darkened until it reads on a light surface.
QColor textOnSurface(const QColor& color, const Theme& theme);

std::array<float, 4> cursorColorForAgent(TerminalAgentKind kind, const Theme& theme);

}  // namespace TerminalColors
