#pragma once
// Which coding agent runs in a tmux pane, read from its process tree:
// Codex anywhere below the pane's process wins over Claude.

#include "TerminalAgentKind.h"

#include <QString>

#include <optional>

namespace AgentKindDetect {

// The verdict for the pane whose process is `panePid`, from the output of
// "ps -axo pid=,ppid=,comm=".
std::optional<TerminalAgentKind> fromProcessTable(qint64 panePid, const QString& psOutput);
// The pane pid of a tmux target as tmux prints it; none for error text.
std::optional<qint64> parsePid(const QString& text);
// Runs tmux on the private socket and ps (5 s each). Blocking: never on the main thread.
std::optional<TerminalAgentKind> paneAgentKind(const QString& tmuxTarget);

}  // namespace AgentKindDetect
