#include "remote_machine/remote_machine.h"

namespace brek::remote_machine {

std::string RemoteMachine::cache_key() const {
    if (machine_id) return *machine_id;
    return user + "@" + host;
}

}  // namespace brek::remote_machine
