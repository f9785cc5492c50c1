#include "supervisor/helpers.h"

#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brek::supervisor {

namespace fs = std::filesystem;

std::string quote_argv(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) out.push_back(' ');
        out += text::shell_quote(argv[i]);
    }
    return out;
}

}  // namespace brek::supervisor
