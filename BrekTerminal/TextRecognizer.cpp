#include "TextRecognizer.h"

#include "brek.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// One engine for the process: loading the model takes far longer than a read,
// and an engine reads one picture at a time.
std::mutex s_mutex;
tesseract::TessBaseAPI* engine() {
    static tesseract::TessBaseAPI* api = [] {
        auto* a = new tesseract::TessBaseAPI();
        if (a->Init(nullptr, "eng") != 0) {
            delete a;
            return static_cast<tesseract::TessBaseAPI*>(nullptr);
        }
        // Let the engine go at exit (else its model cache reports a leak),
        // unless a read is still running on another thread.
        std::atexit([] {
            if (s_mutex.try_lock()) {
                engine()->End();
                s_mutex.unlock();
            }
        });
        return a;
    }();
    return api;
}

}  // namespace

extern "C" char* brekOcrImage(const char* imagePath) {
    if (!imagePath) return nullptr;
    std::lock_guard lock(s_mutex);
    tesseract::TessBaseAPI* api = engine();
    if (!api) return nullptr;
    Pix* picture = pixRead(imagePath);
    if (!picture) return nullptr;
    api->SetImage(picture);
    std::unique_ptr<char[]> text(api->GetUTF8Text());
    api->Clear();
    pixDestroy(&picture);
    if (!text || !*text.get()) return nullptr;
    const size_t n = std::strlen(text.get());
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) std::memcpy(out, text.get(), n + 1);
    return out;
}

namespace TextRecognizer {
void registerWithCore() { brek_set_ocr_fn(&brekOcrImage); }
}  // namespace TextRecognizer
