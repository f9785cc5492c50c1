#pragma once
// Files and the home folder of another computer: its user's home folder
// (cached for the process), writing a file there or here, a remote file's
// size, and copies in both directions.

#include "base/error.h"
#include "tmux/machine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brek::tmux {

Result<std::string> remote_home(const RemoteMachine& machine);
Result<void> write_file(const std::string& path, std::string_view bytes, const Machine& machine);
Result<void> write_remote_file(const RemoteMachine& machine, const std::string& path, std::string_view bytes);
Result<uint64_t> remote_file_size(const RemoteMachine& machine, const std::string& path);
Result<std::string> scp_pull(const RemoteMachine& machine, const std::string& remote_path, const std::string& local_path);
Result<std::string> scp_push(const RemoteMachine& machine, const std::string& local_path, const std::string& remote_path);

// Pure pieces, exposed for their callers' checks.
Result<uint64_t> parse_remote_size(std::string_view output, const std::string& path);
std::vector<std::string> scp_args(const RemoteMachine& machine, const std::string& address, const std::string& first,
                                  const std::string& second, bool pull);

namespace detail {
// Tests only: forgets the cached home folders of other machines (each test
// gives "another machine" a home of its own).
void forget_remote_homes();
}  // namespace detail

}  // namespace brek::tmux
