#pragma once
// The shell script that taps one tmux pane's output: it claims the pane with a
// pane option, pipes the pane into a private FIFO and copies it to standard
// output until it is ended, and gives the pane back only if it is still its own.

#include <string>
#include <string_view>

namespace brek::tmux_tap {

std::string script_with_managed_tools(std::string_view tmux_executable, std::string_view target, bool export_path,
                                      std::string_view socket_name, bool node_tools);
std::string script(std::string_view tmux_executable, std::string_view target, bool export_path,
                   std::string_view socket_name);

}  // namespace brek::tmux_tap
