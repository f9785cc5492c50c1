#pragma once
// The hand-over point to the ambient house-rule detector: raw pane output of
// a session goes to whatever detector is installed; without one (or while it
// is switched off) chunks are dropped.

#include <functional>
#include <string>
#include <string_view>

namespace brek::ambient_detect {

using Detector = std::function<void(const std::string& tmux_name, std::string_view chunk)>;

// Replaces the detector (an empty function removes it).
void set_detector(Detector detector);

// Hands one chunk of a session's raw output to the detector.
void feed(const std::string& tmux_name, std::string_view chunk);

}  // namespace brek::ambient_detect
