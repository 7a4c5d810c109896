// Desktop pixels through libX11: a connection of our own (SDL's is private to it) for the time of one
// read, the root window's image of the part of the rectangle that lies on it, and its pixels turned
// into 0x00RRGGBB words by the image's own channel masks.
#include "platform/x11_desktop.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "platform/x11_api.h"

namespace {

// One channel of the image's pixel values: where it sits and how wide it is.
struct Channel {
    int shift = 0, bits = 0;
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            shift++;
        }
        while (mask & 1) {
            mask >>= 1;
            bits++;
        }
    }
    // The channel as 8 bits: narrower channels shifted up (no bit replication), wider ones cut.
    uint32_t to8(uint32_t pixel) const {
        const uint32_t v = (pixel >> shift) & ((1u << bits) - 1);
        return bits >= 8 ? v >> (bits - 8) : v << (8 - bits);
    }
};

// The pixel value at column x of a row of the image, in the image's byte order.
uint32_t read_pixel(const uint8_t *row, int x, int bytes, bool msb_first) {
    const uint8_t *p = row + size_t(x) * size_t(bytes);
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint32_t(p[msb_first ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// Copies the image (taken at rx, ry of the root) into the rectangle at x, y of out.
bool copy_image(const XImage *image, int dx, int dy, int out_width, std::vector<uint32_t> *out) {
    const int bpp = image->bits_per_pixel;
    if (image->format != ZPixmap || (bpp != 16 && bpp != 24 && bpp != 32) || !image->data) return false;
    const int bytes = bpp / 8;
    if (image->bytes_per_line < image->width * bytes) return false;
    const Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    if (!r.bits || !g.bits || !b.bits) return false;
    const bool msb_first = image->byte_order == MSBFirst;
    for (int row = 0; row < image->height; row++) {
        const auto *src =
            reinterpret_cast<const uint8_t *>(image->data) + size_t(row) * size_t(image->bytes_per_line);
        uint32_t *dst = out->data() + size_t(dy + row) * size_t(out_width) + size_t(dx);
        for (int col = 0; col < image->width; col++) {
            const uint32_t v = read_pixel(src, col, bytes, msb_first);
            dst[col] = r.to8(v) << 16 | g.to8(v) << 8 | b.to8(v);
        }
    }
    return true;
}

} // namespace

bool x11_desktop_available() {
    return x11_video_driver();
}

bool x11_read_desktop(int x, int y, int width, int height, std::vector<uint32_t> *out) {
    if (width <= 0 || height <= 0 || !x11_desktop_available()) return false;
    const X11Api *x11 = x11_api();
    if (!x11) return false;
    try {
        out->assign(size_t(width) * size_t(height), 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // the same server as SDL's, named by DISPLAY as SDL found it
    Display *display = x11->XOpenDisplay(nullptr);
    if (!display) return false;
    const Window root = x11->XDefaultRootWindow(display);
    XWindowAttributes attrs;
    bool ok = x11->XGetWindowAttributes(display, root, &attrs) != 0;
    // only the part on the root window: asking beyond it is an error of the server
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = ok ? std::min(int64_t(x) + width, int64_t(attrs.width)) : 0;
    const int y2 = ok ? std::min(int64_t(y) + height, int64_t(attrs.height)) : 0;
    if (ok && x2 > x1 && y2 > y1) {
        XImage *image =
            x11->XGetImage(display, root, x1, y1, unsigned(x2 - x1), unsigned(y2 - y1), AllPlanes, ZPixmap);
        ok = image && copy_image(image, x1 - x, y1 - y, width, out);
        if (image) XDestroyImage(image);
    }
    x11->XCloseDisplay(display);
    return ok;
}
