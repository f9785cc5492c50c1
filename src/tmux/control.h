#pragma once
// One persistent control-mode client of this computer's private tmux server
// per process, attached to the hidden session "_brek_cc" and fed through a
// pipe: a batch of commands costs a few writes and reads instead of a tmux
// process each. Commands run one per line, in order, each answered by its own
// %begin/%end (or %error) block; a failed command stops the batch. The client
// starts on first use and again after the server or the client went away.

#include "base/error.h"
#include "process.h"

#include <string>
#include <vector>

namespace brek::tmux::control {

// Runs the commands (tmux's own arguments each) in order and gives each one's
// output; the first failure ends the batch with tmux's message. An argument
// that tmux's command syntax cannot carry in single quotes (a quote, a line
// break, a control character) is refused before anything runs.
Result<std::vector<std::string>> run_batch(const std::vector<std::vector<std::string>>& commands,
                                           process::Deadline deadline);

// Whether every argument can travel in a control-mode command line.
bool can_carry(const std::vector<std::string>& args);

// Ends this process's client (tests; the next batch starts another).
void stop_client();

}  // namespace brek::tmux::control
