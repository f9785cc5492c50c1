// brekd: the connectivity daemon. For now it carries the hidden guard mode that
// every child of the connectivity service runs under.
#include "parent_guard.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "__parent_guard") return brek::parent_guard::guard_main(args);
    std::fprintf(stderr, "brekd: unknown command\n");
    return 2;
}
