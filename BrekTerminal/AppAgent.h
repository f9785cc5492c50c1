#pragma once
// The app agent: what the core's app tool asks of other applications, done
// through the accessibility bus (AT-SPI2). It lists the running applications,
// observes an application's front window and menus as controls with stable
// refs, and presses, fills or picks a menu command by ref or path. A control
// whose effect matters (send, delete, quit ...) is never pressed without the
// user, and a password field's text is never read.

#include <string>
#include <string_view>

// An action and its JSON payload in; a malloc'd UTF-8 JSON answer out (the core frees it).
extern "C" char* brekAppAgent(const char* action, const char* payload);

namespace AppAgent {
// Hands brekAppAgent to the core.
void registerWithCore();
// The answer to one action, as JSON text ({"error": "..."} for a refusal).
std::string handle(std::string_view action, std::string_view payload);
// Whether a control of this name does something that matters (send, delete, quit ...).
bool consequential(std::string_view name);
}  // namespace AppAgent
