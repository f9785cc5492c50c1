#include "ambient_detect/ambient_detect.h"

#include "base/hook.h"

#include <memory>
#include <mutex>

namespace brek::ambient_detect {
namespace {
Hook<Detector> s_detector;
}  // namespace

void set_detector(Detector detector) {
    s_detector.set(std::move(detector));
}

void feed(const std::string& tmux_name, std::string_view chunk) {
    if (auto d = s_detector.get()) (*d)(tmux_name, chunk);
}

}  // namespace brek::ambient_detect
