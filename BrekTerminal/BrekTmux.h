#pragma once
// What the interface needs to talk to the application's private tmux server:
// its socket, the tmux program, and the styling of its windows from the theme.

#include <QString>

struct Theme;

namespace BrekTmux {

// ~/.brek/tmux/brek, the one socket the core keeps in its private folder.
const QString& socketPath();
// The tmux in the application's resources, else the first of the usual
// install folders, else "tmux" found through PATH. Fixed on first use.
const QString& path();
// "bg=#rrggbb,fg=#rrggbb" from the theme's terminal default colours.
QString windowStyle(const Theme& theme);
// Restyles the running server in the background (5 s limit); returns at once
// and reports nothing, so a tmux failure never undoes a theme switch.
void applyWindowStyle(const Theme& theme);
// Blocks until the restyles queued so far have finished (tests).
void waitForRestyles();

}  // namespace BrekTmux
