#include "MirrorFrames.h"

#include "SerialQueue.h"
#include "brek_mirror.h"

#include <QBuffer>

#include <cmath>
#include <future>

namespace MirrorFrames {

namespace {

// One encoder for every pane: pictures are small and rare, and a queue keeps
// one pane's pictures in order.
SerialQueue& encoderQueue() {
    static SerialQueue* queue = new SerialQueue("brek.mirror.encode");
    return *queue;
}

}  // namespace

QSize pictureSize(QSize drawable) {
    if (drawable.width() <= 720) return drawable;
    const double s = 720.0 / drawable.width();
    return QSize(720, std::max(1, int(std::lround(s * drawable.height()))));
}

QByteArray encode(const QImage& drawn) {
    if (drawn.isNull()) return {};
    const QSize size = pictureSize(drawn.size());
    const QImage picture = size == drawn.size() ? drawn : drawn.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 45)) return {};
    return jpeg;
}

void emitAsync(QImage drawn, std::string sessionId) {
    encoderQueue().post([drawn = std::move(drawn), sessionId = std::move(sessionId)] {
        const QByteArray jpeg = encode(drawn);
        if (jpeg.isEmpty()) return;  // dropped; the next eligible frame tries again
        const QSize size = pictureSize(drawn.size());
        brek_mirror_emit_image(sessionId.c_str(), reinterpret_cast<const uint8_t*>(jpeg.constData()), size_t(jpeg.size()),
                               uint32_t(size.width()), uint32_t(size.height()));
    });
}

void waitForEmits() {
    std::promise<void> done;
    auto future = done.get_future();
    encoderQueue().post([&done] { done.set_value(); });
    future.wait();
}

}  // namespace MirrorFrames
