#pragma once
// The output-tap shell script: attaches tmux's pipe-pane of one session's pane
// to a named pipe in a private temporary folder and copies it to standard
// output, so the script's output is the raw byte stream the pane prints.
// (A local stand-in for the connectivity library's script builder, with the
// same call; the tap worker is its only user.)

#include <string>
#include <string_view>

namespace brek::output_tap::tmux_tap {

// binary, target and socket name are quoted for the shell. A remote script
// begins with the PATH line of the remote tool folders. The tap folder is made
// under $BREK_TAP_DIR when that is set (this computer's private run-time
// folder), else under /tmp; either way it is 0700 and its pipe 0600.
std::string script_with_managed_tools(std::string_view tmux_binary, std::string_view target, bool remote,
                                      std::string_view socket_name, bool managed_tools);

// A word in single quotes, each single quote inside written as '\''.
std::string single_quoted(std::string_view text);

}  // namespace brek::output_tap::tmux_tap
