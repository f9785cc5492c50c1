#pragma once
// Reading the text in a picture for the core's screen-text tool: Tesseract
// with its English model, registered with the core at launch.

// An image file's path in; the recognised text as a malloc'd UTF-8 string
// (the core frees it), or null when the picture cannot be read or holds no text.
extern "C" char* brekOcrImage(const char* imagePath);

namespace TextRecognizer {
// Hands brekOcrImage to the core.
void registerWithCore();
}  // namespace TextRecognizer
