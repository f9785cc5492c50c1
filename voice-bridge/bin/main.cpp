// brek-voice-bridge: the voice bridge on its own, for a machine whose
// application is not running. Without a voice client, opening voice registers
// the session at once and lines are logged rather than played.
//   brek-voice-bridge [--port N] [--machine NAME]

#include "base/log.h"
#include "bridge/bridge.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    brek::voice_bridge::Options options;
    options.port = 8460;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--machine" && i + 1 < argc) {
            options.machine_name = argv[++i];
        } else {
            std::cerr << "usage: brek-voice-bridge [--port N] [--machine NAME]\n";
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    brek::voice_bridge::Bridge* self = nullptr;
    options.host.voice_open = [&self](const std::string& owner) {
        if (self) self->open_session(owner);
        return self != nullptr;
    };
    options.host.speak = [](const std::string& owner, const std::string& text, const std::optional<std::string>&) {
        brek::log::info("voice_bridge", "voice bridge: {} says: {}", owner, text);
    };
    auto bridge = brek::voice_bridge::Bridge::start(std::move(options));
    if (!bridge) {
        std::cerr << "brek-voice-bridge: " << bridge.error().message << "\n";
        return 1;
    }
    self = bridge->get();
    std::cout << (*bridge)->url() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    (*bridge)->stop();
    return 0;
}
