#pragma once
// Indexing a folder of another machine from a bounded snapshot: the other
// machine selects its sources with our selection program and streams them as
// a gzip tar over ssh (or the connectivity channel); an unpacker with strict
// limits writes them into a private temporary folder, which is indexed under
// the project's name and removed.

#include "remote_machine/remote_machine.h"

#include <cstdint>
#include <string>

namespace brek::rune {

// "ssh://{machine id or remote}/{path without leading slashes}"
std::string remote_record_path(const remote_machine::RemoteMachine& machine, const std::string& path);

// 0 started, -1 refused, -2 while a folder pass runs.
int32_t index_remote_folder(const remote_machine::RemoteMachine& machine, const std::string& path,
                            const std::string& project);

// On the caller's thread: symbols stored, 0 when none, -1 on failure.
int32_t index_remote_inner(const remote_machine::RemoteMachine& machine, const std::string& path,
                           const std::string& project, const std::string& record_path);

// The unpacking program, run as `python3 -c <program> <destination>` with the
// archive on its input.
const std::string& unpack_program();

}  // namespace brek::rune
