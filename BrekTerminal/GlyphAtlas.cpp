#include "GlyphAtlas.h"

#include "BrekLog.h"
#include "ConfigStore.h"
#include "SerialQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <tuple>

namespace {

struct CacheKey {
    const void* device;
    QString fontName;
    double fontSize;
    double scale;
    bool operator<(const CacheKey& o) const {
        return std::tie(device, fontName, fontSize, scale) < std::tie(o.device, o.fontName, o.fontSize, o.scale);
    }
};

// Lives until the process ends: atlases hold fonts and textures that must not
// be torn down after the application object is gone.
std::map<CacheKey, std::shared_ptr<GlyphAtlas>>& cache() {
    static auto* s_cache = new std::map<CacheKey, std::shared_ptr<GlyphAtlas>>;
    return *s_cache;
}

QFont regularFace(const QString& name, double pixelSize) {
    QFont font;
    if (name == "SF Mono" || name == "SFMono-Regular") {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    } else {
        font = QFont(name);
        font.setStyleHint(QFont::Monospace);
    }
    font.setFixedPitch(true);
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    font.setKerning(false);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Runs `work` on the main thread if the application still runs.
void onMainThread(std::function<void()> work) {
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Code points drawn when an atlas is made: text, Latin-1 and Latin
// Extended-A, punctuation, arrows, technical symbols, box drawing, blocks,
// shapes, dingbats, braille and the powerline symbols that prompts use.
constexpr std::pair<uint32_t, uint32_t> kPrewarm[] = {
    {0x20, 0x7E},     {0xA0, 0xFF},     {0x100, 0x17F},   {0x2000, 0x206F}, {0x2190, 0x21FF}, {0x2300, 0x23FF},
    {0x2500, 0x257F}, {0x2580, 0x259F}, {0x25A0, 0x25FF}, {0x2700, 0x27BF}, {0x2800, 0x28FF}, {0xE0A0, 0xE0B3},
};

}  // namespace

GlyphAtlas::FontChoice GlyphAtlas::configuredFont() {
    const auto& config = ConfigStore::shared().config;
    FontChoice choice;
    choice.name = config.fontFamily.empty() ? QStringLiteral("SF Mono") : QString::fromStdString(config.fontFamily);
    const double size = config.fontSize > 0 ? config.fontSize : 15.0;
    choice.fontSize = std::round(size * ConfigStore::zoom() * 2) * 0.5;
    return choice;
}

std::shared_ptr<GlyphAtlas> GlyphAtlas::cached(const void* device, const QString& name, double size, double scale) {
    auto it = cache().find(CacheKey{device, name, size, scale});
    return it == cache().end() ? nullptr : it->second;
}

std::shared_ptr<GlyphAtlas> GlyphAtlas::select(const void* device, bool* wasCached) {
    const FontChoice font = configuredFont();
    if (auto atlas = cached(device, font.name, font.fontSize, 2)) {
        if (wasCached) *wasCached = true;
        return atlas;
    }
    if (wasCached) *wasCached = false;
    QElapsedTimer timer;
    timer.start();
    auto atlas = std::make_shared<GlyphAtlas>(device, font.name, font.fontSize, 2.0);
    cache()[CacheKey{device, font.name, font.fontSize, 2.0}] = atlas;
    BrekLog::writeLine("render", QString::asprintf("glyph atlas built for %s %.0fpt @%.0fx in %.1f ms (cache miss)",
                                                   qPrintable(font.name), font.fontSize, 2.0,
                                                   double(timer.nsecsElapsed()) / 1e6));
    return atlas;
}

void GlyphAtlas::evict(const QString& keepingName, double size) {
    for (auto it = cache().begin(); it != cache().end();) {
        if (it->second->fontName() != keepingName || it->second->fontSize() != size) it = cache().erase(it);
        else ++it;
    }
}

GlyphAtlas::GlyphAtlas(const void* device, const QString& fontName, double fontSize, double scale)
    : m_device(device), m_fontName(fontName), m_fontSize(fontSize), m_scale(scale),
      m_renderQueue(std::make_unique<SerialQueue>("brek.glyph.render")) {
    m_font = regularFace(fontName, fontSize * scale);
    QFont bold = m_font, italic = m_font, boldItalic = m_font;
    bold.setBold(true);
    italic.setItalic(true);  // the font engine slants the regular face when there is no italic
    boldItalic.setBold(true);
    boldItalic.setItalic(true);
    m_styledFonts[0] = m_font;
    m_styledFonts[1] = bold;
    m_styledFonts[2] = italic;
    m_styledFonts[3] = boldItalic;

    const QFontMetricsF metrics(m_font);
    // Slot sizes are whole multiples of the scale, so a cell is a whole number
    // of pixels on a display of scale 1 too: text stays sharp and evenly spaced.
    const int step = std::max(1, int(std::lround(scale)));
    auto roundUp = [step](double v) { return std::max(step, int(std::ceil(std::ceil(v) / step)) * step); };
    m_glyphWidth = roundUp(metrics.horizontalAdvance(QLatin1Char('M')));
    m_glyphHeight = roundUp((metrics.ascent() + metrics.descent() + std::max(0.0, metrics.leading())) * 1.32);
    m_ascent = metrics.ascent();
    m_cellSize = QSizeF(m_glyphWidth / scale, m_glyphHeight / scale);
    m_pixels.assign(size_t(textureWidth()) * size_t(textureHeight()), 0);

    for (const auto& [first, last] : kPrewarm)
        for (uint32_t cp = first; cp <= last && m_nextSlot < slotCount; ++cp) renderGlyph(cp);
}

GlyphAtlas::~GlyphAtlas() {
    m_renderQueue.reset();
    // Textures go with their share group's context; deleting them needs that
    // context current, which only holds while a pane of this atlas paints.
    if (auto* context = QOpenGLContext::currentContext()) {
        auto it = m_textures.find(context->shareGroup());
        if (it != m_textures.end() && it->second.id) context->extraFunctions()->glDeleteTextures(1, &it->second.id);
    }
}

GlyphAtlas::Raster GlyphAtlas::rasterise(uint32_t codepoint, const QFont& face, bool wide) const {
    Raster out;
    out.width = m_glyphWidth * (wide ? 2 : 1);
    QImage image(out.width, m_glyphHeight, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setPen(Qt::white);
        painter.setFont(face);
        const char32_t cp = char32_t(codepoint);
        // The baseline sits `ascent` below the top, so all extra line height
        // lies below the text.
        painter.drawText(QPointF(0, m_ascent), QString::fromUcs4(&cp, 1));
    }
    out.coverage.resize(size_t(out.width) * size_t(m_glyphHeight));
    for (int y = 0; y < m_glyphHeight; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < out.width; ++x) out.coverage[size_t(y) * size_t(out.width) + size_t(x)] = uint8_t(qAlpha(line[x]));
    }
    return out;
}

void GlyphAtlas::install(uint32_t slot, const Raster& raster) {
    const int x0 = int(slot % atlasColumns) * m_glyphWidth;
    const int y0 = int(slot / atlasColumns) * m_glyphHeight;
    const int tw = textureWidth();
    for (int y = 0; y < m_glyphHeight; ++y)
        std::copy_n(raster.coverage.data() + size_t(y) * size_t(raster.width), raster.width,
                    m_pixels.data() + size_t(y0 + y) * size_t(tw) + size_t(x0));
    for (auto& [group, texture] : m_textures) texture.staleRows |= uint64_t(1) << (slot / atlasColumns);
}

void GlyphAtlas::renderGlyph(uint32_t codepoint) {
    if (m_nextSlot > slotCount - 1) return;
    const uint32_t slot = m_nextSlot++;
    m_glyphMap[codepoint] = slot;
    const Raster raster = rasterise(codepoint, m_font, false);
    if (!raster.coverage.empty()) install(slot, raster);
}

uint32_t GlyphAtlas::blankSlot() const {
    auto it = m_glyphMap.find(0x20);
    return it == m_glyphMap.end() ? 0 : it->second;
}

void GlyphAtlas::logAtlasFull() {
    if (m_loggedAtlasFull) return;
    m_loggedAtlasFull = true;
    BrekLog::writeLine("glyph", QString("atlas full (%1 slots) — new glyphs render blank until a fresh pane").arg(slotCount));
}

uint32_t GlyphAtlas::glyphIndex(uint32_t c) {
    if (auto it = m_glyphMap.find(c); it != m_glyphMap.end()) return it->second;
    if (c != 0 && m_nextSlot < slotCount) {
        if (m_pendingNarrow.insert(c).second) scheduleNarrowRender(c, c, m_font);
        return blankSlot();
    }
    if (m_nextSlot > slotCount - 1) logAtlasFull();
    return blankSlot();
}

uint32_t GlyphAtlas::glyphIndex(uint32_t c, uint32_t style) {
    style &= 3;
    if (style == 0 || c == 0x20) return glyphIndex(c);
    const uint32_t key = c | style << 24;
    if (auto it = m_glyphMap.find(key); it != m_glyphMap.end()) return it->second;
    if (c == 0 || m_nextSlot > slotCount - 1) return glyphIndex(c);
    if (m_pendingNarrow.insert(key).second) scheduleNarrowRender(c, key, m_styledFonts[style]);
    return blankSlot();
}

void GlyphAtlas::scheduleNarrowRender(uint32_t codepoint, uint32_t key, const QFont& face) {
    std::weak_ptr<GlyphAtlas> weak = weak_from_this();
    m_renderQueue->post([weak, codepoint, key, face] {
        auto self = weak.lock();
        if (!self) return;
        Raster raster = self->rasterise(codepoint, face, false);
        self.reset();
        onMainThread([weak, key, raster = std::move(raster)] {
            auto atlas = weak.lock();
            if (!atlas) return;
            atlas->m_pendingNarrow.erase(key);
            if (raster.coverage.empty() || atlas->m_glyphMap.contains(key)) return;
            if (atlas->m_nextSlot >= slotCount) return;
            const uint32_t slot = atlas->m_nextSlot++;
            atlas->install(slot, raster);
            atlas->m_glyphMap[key] = slot;
            atlas->notifyGlyphReady();
        });
    });
}

void GlyphAtlas::scheduleWideRender(uint32_t codepoint) {
    std::weak_ptr<GlyphAtlas> weak = weak_from_this();
    m_renderQueue->post([weak, codepoint] {
        auto self = weak.lock();
        if (!self) return;
        Raster raster = self->rasterise(codepoint, self->m_font, true);
        self.reset();
        onMainThread([weak, codepoint, raster = std::move(raster)] {
            auto atlas = weak.lock();
            if (!atlas) return;
            atlas->m_pendingWide.erase(codepoint);
            if (raster.coverage.empty() || atlas->m_glyphMap.contains(codepoint)) return;
            uint32_t slot = atlas->m_nextSlot;
            // A double-width glyph needs two slots of one atlas row.
            if (slot % atlasColumns == atlasColumns - 1) {
                slot += 1;
                atlas->m_nextSlot = slot;
            }
            if (slot >= slotCount - 1) return;
            atlas->m_nextSlot = slot + 2;
            atlas->install(slot, raster);
            atlas->m_glyphMap[codepoint] = slot;
            atlas->notifyGlyphReady();
        });
    });
}

void GlyphAtlas::addGlyphReadyObserver(const void* owner, std::function<void()> observer) {
    m_glyphReadyObservers[owner] = std::move(observer);
}

void GlyphAtlas::removeGlyphReadyObserver(const void* owner) { m_glyphReadyObservers.erase(owner); }

void GlyphAtlas::notifyGlyphReady() {
    // Copied: an observer may remove itself (or another) while it runs.
    auto observers = m_glyphReadyObservers;
    for (auto& [owner, observer] : observers) observer();
}

bool GlyphAtlas::bindTexture(QOpenGLExtraFunctions& gl) {
    auto* context = QOpenGLContext::currentContext();
    if (!context) return false;
    Texture& texture = m_textures[context->shareGroup()];
    if (!texture.id) {
        gl.glGenTextures(1, &texture.id);
        if (!texture.id) return false;
        gl.glBindTexture(GL_TEXTURE_2D, texture.id);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, textureWidth(), textureHeight(), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
        if (gl.glGetError() != GL_NO_ERROR) {
            BrekLog::writeLine("render", "Failed to create glyph atlas texture");
            gl.glDeleteTextures(1, &texture.id);
            texture.id = 0;
            return false;
        }
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        texture.staleRows = ~uint64_t(0);
    }
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, texture.id);
    if (texture.staleRows) {
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Uploads runs of stale slot rows, each run in one call.
        uint32_t row = 0;
        while (row < atlasRows) {
            if (!(texture.staleRows >> row & 1)) {
                ++row;
                continue;
            }
            uint32_t end = row;
            while (end < atlasRows && (texture.staleRows >> end & 1)) ++end;
            const int y = int(row) * m_glyphHeight;
            const int h = int(end - row) * m_glyphHeight;
            gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, textureWidth(), h, GL_RED, GL_UNSIGNED_BYTE,
                               m_pixels.data() + size_t(y) * size_t(textureWidth()));
            row = end;
        }
        texture.staleRows = 0;
    }
    return true;
}
