#pragma once
// A picture of the whole screen: the X server's root window read over XCB and
// written as a PNG. Works on any X server (a desktop session or Xvfb).

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace brek::screen_capture {

// Why a capture failed: no X server could be reached (the capture never
// started), or the server refused or garbled the picture.
struct CaptureError {
    enum class Kind { NotStarted, Failed };
    Kind kind = Kind::Failed;
    std::string message;
};

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// The screen of $DISPLAY as RGB.
std::variant<Picture, CaptureError> capture();

// PNG bytes of an RGB picture (fast compression: pictures go straight to a reader).
Result<std::string> encode_png(const Picture& picture);
// Decodes an 8-bit RGB or RGBA PNG (tests and checks of a capture).
Result<Picture> decode_png(std::string_view bytes);

// capture() written to `path` as PNG (0600, replaced whole).
std::variant<std::monostate, CaptureError> capture_to(const std::filesystem::path& path);

}  // namespace brek::screen_capture
