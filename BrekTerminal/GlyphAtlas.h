#pragma once
// The rasterised glyphs of one monospaced font at one size, in one texture of
// 8192 fixed slots (128 x 64). Panes of the same GL share group, font, size
// and scale share one atlas. About 1,500 common characters are drawn when the
// atlas is made; anything else is drawn on a background thread the first time
// a frame asks for it and shows blank until then. Slots are never reused.
// All state is main-thread only; the render thread owns only its buffers.

#include <QFont>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QOpenGLContext;
class QOpenGLExtraFunctions;
class SerialQueue;

class GlyphAtlas : public std::enable_shared_from_this<GlyphAtlas> {
public:
    static constexpr uint32_t atlasColumns = 128;
    static constexpr uint32_t atlasRows = 64;
    static constexpr uint32_t slotCount = atlasColumns * atlasRows;

    struct FontChoice {
        QString name;
        double fontSize = 0;
    };
    // The configured font: name ("SF Mono" when empty), size (15 when not
    // positive) times the zoom, rounded to the nearest half point.
    static FontChoice configuredFont();

    // The shared atlas for (device, configured font, scale 2), built and logged on a miss.
    static std::shared_ptr<GlyphAtlas> select(const void* device, bool* wasCached = nullptr);
    static std::shared_ptr<GlyphAtlas> cached(const void* device, const QString& name, double size, double scale);
    // Keeps only the atlases of this name and size in the cache.
    static void evict(const QString& keepingName, double size);

    GlyphAtlas(const void* device, const QString& fontName, double fontSize, double scale);
    ~GlyphAtlas();

    uint32_t glyphIndex(uint32_t codepoint);
    uint32_t glyphIndex(uint32_t codepoint, uint32_t style);
    void scheduleWideRender(uint32_t codepoint);

    void addGlyphReadyObserver(const void* owner, std::function<void()> observer);
    void removeGlyphReadyObserver(const void* owner);
    void notifyGlyphReady();

    // Binds the atlas texture of the current context's share group to unit 0,
    // creating it and uploading the slot rows written since the last upload.
    // False when the texture cannot be made.
    bool bindTexture(QOpenGLExtraFunctions& gl);

    const QString& fontName() const { return m_fontName; }
    double fontSize() const { return m_fontSize; }
    double scale() const { return m_scale; }
    QSizeF cellSize() const { return m_cellSize; }
    int glyphWidth() const { return m_glyphWidth; }
    int glyphHeight() const { return m_glyphHeight; }
    double ascent() const { return m_ascent; }
    int textureWidth() const { return m_glyphWidth * int(atlasColumns); }
    int textureHeight() const { return m_glyphHeight * int(atlasRows); }
    uint32_t nextSlot() const { return m_nextSlot; }
    const std::unordered_map<uint32_t, uint32_t>& glyphMap() const { return m_glyphMap; }
    std::unordered_set<uint32_t>& pendingWide() { return m_pendingWide; }
    // Coverage of one texel, for tests.
    uint8_t coverageAt(int x, int y) const { return m_pixels[size_t(y) * size_t(textureWidth()) + size_t(x)]; }

private:
    struct Raster {
        std::vector<uint8_t> coverage;
        int width = 0;
    };
    Raster rasterise(uint32_t codepoint, const QFont& face, bool wide) const;
    void renderGlyph(uint32_t codepoint);
    void install(uint32_t slot, const Raster& raster);
    void scheduleNarrowRender(uint32_t codepoint, uint32_t key, const QFont& face);
    uint32_t blankSlot() const;
    void logAtlasFull();

    const void* m_device;
    QString m_fontName;
    double m_fontSize;
    double m_scale;
    QFont m_font;
    QFont m_styledFonts[4];
    int m_glyphWidth = 1;
    int m_glyphHeight = 1;
    double m_ascent = 0;
    QSizeF m_cellSize;
    std::unordered_map<uint32_t, uint32_t> m_glyphMap;
    uint32_t m_nextSlot = 0;
    bool m_loggedAtlasFull = false;
    std::unordered_set<uint32_t> m_pendingNarrow;
    std::unordered_set<uint32_t> m_pendingWide;
    std::map<const void*, std::function<void()>> m_glyphReadyObservers;
    std::unique_ptr<SerialQueue> m_renderQueue;

    // CPU copy of the texture; each GL share group's texture records which
    // slot rows it still lacks.
    std::vector<uint8_t> m_pixels;
    struct Texture {
        unsigned id = 0;
        uint64_t staleRows = ~uint64_t(0);
    };
    std::map<const void*, Texture> m_textures;
};
