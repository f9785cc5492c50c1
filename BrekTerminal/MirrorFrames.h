#pragma once
// Pictures of a pane for the mirror's viewers: what the pane drew, at most
// 720 pixels wide, as JPEG, handed to the core at a bounded rate.

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <string>

namespace MirrorFrames {

// At most one picture per this many seconds per pane.
inline constexpr double kMinInterval = 0.033;

// The picture's size for a drawable: at most 720 wide, the height scaled
// with it and never below one pixel.
QSize pictureSize(QSize drawable);
// The picture as JPEG at quality 45, or empty when encoding fails.
QByteArray encode(const QImage& drawn);
// Encodes off the main thread and emits the picture for the mirror session.
void emitAsync(QImage drawn, std::string sessionId);
// Blocks until the pictures queued so far were emitted (tests, benchmarks).
void waitForEmits();

}  // namespace MirrorFrames
