// The emulator inside the text terminal this program is started in, running
// the user's shell until it exits.

#include "event_loop/event_loop.h"

#include <cstdio>

int main() {
    auto result = brek::event_loop::run();
    if (!result) {
        std::fprintf(stderr, "brek-term-loop: %s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("brek-term-loop: shell ended\n");
    return 0;
}
