#include "screen_capture/screen_capture.h"

#include "base/paths.h"

#include <fmt/format.h>
#include <png.h>
#include <xcb/xcb.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace brek::screen_capture {

namespace {

CaptureError not_started(std::string message) { return CaptureError{CaptureError::Kind::NotStarted, std::move(message)}; }
CaptureError failed(std::string message) { return CaptureError{CaptureError::Kind::Failed, std::move(message)}; }

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

// Bits per pixel the server uses for a depth, from its pixmap formats.
int bits_per_pixel(const xcb_setup_t* setup, uint8_t depth) {
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    return 0;
}

// Where a channel's bits sit in a pixel, from the visual's mask.
struct Channel {
    int shift = 0;
    int bits = 0;
    uint32_t mask = 0;
};
Channel channel(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (!mask) return c;
    while (!((mask >> c.shift) & 1u)) ++c.shift;
    while ((mask >> (c.shift + c.bits)) & 1u) ++c.bits;
    return c;
}
uint8_t value(uint32_t pixel, const Channel& c) {
    if (!c.bits) return 0;
    const uint32_t v = (pixel & c.mask) >> c.shift;
    return c.bits >= 8 ? uint8_t(v >> (c.bits - 8)) : uint8_t((v * 255u) / ((1u << c.bits) - 1u));
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) return v.data;
    return nullptr;
}

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}

struct Reader {
    std::string_view bytes;
    size_t at = 0;
};
void read_from_view(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    if (r->bytes.size() - r->at < length) png_error(png, "truncated PNG");
    std::memcpy(out, r->bytes.data() + r->at, length);
    r->at += length;
}

}  // namespace

std::variant<Picture, CaptureError> capture() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return not_started("no X display to capture (DISPLAY is not set)");
    int screen_number = 0;
    Connection conn{xcb_connect(nullptr, &screen_number)};
    if (xcb_connection_has_error(conn.c)) return not_started(fmt::format("cannot open X display '{}'", display));
    const xcb_setup_t* setup = xcb_get_setup(conn.c);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return not_started(fmt::format("X display '{}' has no screen {}", display, screen_number));
    const xcb_screen_t* screen = screens.data;
    const xcb_visualtype_t* visual = root_visual(screen);
    if (!visual || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR))
        return failed("the screen does not use true colour");

    const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(conn.c,
                            xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, ~0u),
                            &error),
        &std::free);
    if (!image) {
        const int code = error ? error->error_code : 0;
        std::free(error);
        return failed(fmt::format("the X server refused to read the screen (error {})", code));
    }
    const int bpp = bits_per_pixel(setup, image->depth);
    if (bpp != 32 && bpp != 24 && bpp != 16)
        return failed(fmt::format("unsupported screen format ({} bits per pixel at depth {})", bpp, image->depth));
    const uint8_t* data = xcb_get_image_data(image.get());
    const size_t length = size_t(xcb_get_image_data_length(image.get()));
    const size_t bytes_per_pixel = size_t(bpp) / 8;
    // Rows are padded to the server's scanline unit.
    const size_t pad = setup->bitmap_format_scanline_pad ? setup->bitmap_format_scanline_pad : 32;
    const size_t stride = ((size_t(w) * size_t(bpp) + pad - 1) / pad) * pad / 8;
    if (h == 0 || w == 0 || length < stride * size_t(h - 1) + size_t(w) * bytes_per_pixel)
        return failed("the X server sent a short picture");

    const Channel r = channel(visual->red_mask), g = channel(visual->green_mask), b = channel(visual->blue_mask);
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    Picture out;
    out.width = w;
    out.height = h;
    out.rgb.resize(size_t(w) * h * 3);
    uint8_t* o = out.rgb.data();
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = data + y * stride;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* p = row + x * bytes_per_pixel;
            uint32_t pixel = 0;
            for (size_t k = 0; k < bytes_per_pixel; ++k)
                pixel |= uint32_t(p[lsb ? k : bytes_per_pixel - 1 - k]) << (8 * k);
            *o++ = value(pixel, r);
            *o++ = value(pixel, g);
            *o++ = value(pixel, b);
        }
    }
    return out;
}

Result<std::string> encode_png(const Picture& picture) {
    if (!picture.width || !picture.height || picture.rgb.size() != size_t(picture.width) * picture.height * 3)
        return fail("encode_png: the picture's size does not match its pixels");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return fail("encode_png: out of memory");
    png_infop info = png_create_info_struct(png);
    std::string out;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return fail("encode_png: libpng failed");
    }
    png_set_write_fn(png, &out, &write_to_string, &flush_nothing);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (uint32_t y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.rgb.data() + size_t(y) * picture.width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Result<Picture> decode_png(std::string_view bytes) {
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8))
        return fail("not a PNG picture");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return fail("decode_png: out of memory");
    png_infop info = png_create_info_struct(png);
    Reader reader{bytes, 0};
    Picture out;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return fail("a broken PNG picture");
    }
    png_set_read_fn(png, &reader, &read_from_view);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_palette_to_rgb(png);
    png_set_gray_to_rgb(png);
    png_read_update_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    if (png_get_rowbytes(png, info) != size_t(out.width) * 3 || size_t(out.width) * out.height > (1u << 28))
        png_error(png, "unexpected layout");
    out.rgb.resize(size_t(out.width) * out.height * 3);
    for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.rgb.data() + size_t(y) * out.width * 3, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

std::variant<std::monostate, CaptureError> capture_to(const std::filesystem::path& path) {
    auto picture = capture();
    if (auto* e = std::get_if<CaptureError>(&picture)) return *e;
    auto bytes = encode_png(std::get<Picture>(picture));
    if (!bytes) return failed(bytes.error().message);
    if (auto written = paths::write_atomic(path, *bytes, 0600); !written)
        return failed(fmt::format("could not write {}: {}", path.string(), written.error().message));
    return std::monostate{};
}

}  // namespace brek::screen_capture
