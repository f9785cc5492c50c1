#include "ambient_detect/ambient_detect.h"

#include <memory>
#include <mutex>

namespace brek::ambient_detect {
namespace {
std::mutex s_mutex;
std::shared_ptr<const Detector> s_detector;
}  // namespace

void set_detector(Detector detector) {
    std::lock_guard lock(s_mutex);
    s_detector = detector ? std::make_shared<const Detector>(std::move(detector)) : nullptr;
}

void feed(const std::string& tmux_name, std::string_view chunk) {
    std::shared_ptr<const Detector> d;
    {
        std::lock_guard lock(s_mutex);
        d = s_detector;
    }
    if (d) (*d)(tmux_name, chunk);
}

}  // namespace brek::ambient_detect
