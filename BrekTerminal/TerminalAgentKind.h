#pragma once
// The coding agent a pane shows; it chooses the palette, the cursor colour and
// the styling of the pane.

enum class TerminalAgentKind { shell, claude, codex };
