// Video bitmaps of the display adapter, host side: requests to AllocVideoBitMap, ARGB buffers built
// from images, the read-back through ReadVideoPixels and FreeVideoPixels, and the capability answer.
// Sizes and row lengths are checked before anything is allocated or handed to the adapter.
#include "gfx/video_bitmap.h"

#include <cstring>

#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/bitmap_locks.h"
#include "gfx/kernels_internal.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"

using gfxb::PlaneLock;
using gfxb::RgbLock;

// Moves pixels between engine bitmaps and the display adapter's video bitmaps. On the way in,
// argb_to_video_bitmap packs a caller's buffer and passes alloc_bitmap a request;
// adapter_alloc_video_bitmap turns a request of that kind into a tag list for the adapter, using
// image_rect_to_argb when the source is a memory image. On the way out, read_video_pixels_at
// fetches the adapter's pixels, converts the wanted rectangle and gives the pixels back. Temporary
// blocks and adapter pixels sit in scope guards, so early returns release them. The pointer here
// may stay null; tag 6 is then left out.
void *(*gfx_display_adapter_data)(void *display) = nullptr;

namespace {

// The adapter's video-bitmap slots as this engine calls them.
using AllocVideoFn = void *(*)(int width, int height, unsigned flags, const qmTagItem *tags);
using ReadVideoFn = void *(*)(void *video, const qmTagItem *tags);
using FreePixelsFn = void (*)(void *pixels);

// Frees a qmos block when it goes out of scope.
struct Block {
    void *p = nullptr;
    ~Block() { qmos_free(p); }
};

// The byte count is formed in 64 bits but passed on as int, so the size check has to come first.
uint32_t *alloc_words(int width, int height) {
    if (!image_size_ok(width, height)) return nullptr;
    return static_cast<uint32_t *>(qmos_alloc(int(int64_t(width) * height * 4), 0));
}

} // namespace

// The result has no gaps between rows and carries alpha in the top byte. The caller owns it and
// releases it with qmos_free, as Block does.
uint32_t *image_rect_to_argb(qmBitmap *bm, qmBitmap *mask, qmBitmap *alpha, int x, int y, int width,
                             int height) {
    if (!bm || x < 0 || y < 0 || !image_size_ok(width, height)) return nullptr;
    // Summed in 64 bits, so that a large x plus width cannot wrap and slip past the bounds tests.
    const int64_t right = int64_t(x) + width, bottom = int64_t(y) + height;
    for (const qmBitmap *p : {bm, mask, alpha})
        if (p && (right > p->width || bottom > p->height)) return nullptr;
    RgbLock l(bm, LOCK_READONLY);
    // The alpha plane wins over the mask: with both given the mask is not locked, and a failed
    // lock counts only for the plane in use.
    PlaneLock m(alpha ? nullptr : mask, 0), a(alpha, 0);
    if (!l.ok || (alpha && !a.ok()) || (mask && !alpha && !m.ok())) return nullptr;
    if (right > l.l.width || bottom > l.l.height || !pixfmt_bytes(l.l.pixfmt)) return nullptr;
    uint32_t *out = alloc_words(width, height);
    if (!out) return nullptr;
    for (int r = 0; r < height; r++) {
        uint32_t *d = out + int64_t(r) * width;
        const uint8_t *arow = a.ok() ? a.base + int64_t(y + r) * a.bpr : nullptr;
        const uint8_t *mrow = m.ok() ? m.base + int64_t(y + r) * m.bpr : nullptr;
        for (int c = 0; c < width; c++) {
            // Without a plane each pixel is opaque. Colour 0x112233 with alpha byte 0x80 gives
            // 0x80112233; a mask bit gives 0xFF or 0x00 on top.
            const uint32_t av = arow ? arow[x + c] : mrow ? (gfxk::mask_bit(mrow, x + c) ? 255 : 0) : 255;
            d[c] = read_pixel(&l.l, x + c, y + r) | av << 24;
        }
    }
    return out;
}

namespace {

// Two and four byte pixels are read in the machine's byte order, at any alignment; three byte
// pixels have their high byte first, so 11 22 33 becomes 0x112233.
uint32_t load_pixel(const uint8_t *p, int bpp) {
    uint32_t v = 0;
    if (bpp == 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        v = w;
    } else if (bpp == 3) {
        v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    } else {
        std::memcpy(&v, p, 4);
    }
    return v;
}

// Must keep the byte order of load_pixel. A three byte pixel drops the top eight bits.
void store_pixel(uint8_t *p, int bpp, uint32_t v) {
    if (bpp == 2) {
        const uint16_t w = uint16_t(v);
        std::memcpy(p, &w, 2);
    } else if (bpp == 3) {
        p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
    } else {
        std::memcpy(p, &v, 4);
    }
}

bool true_colour(int format) {
    return format >= PIXFMT_RGB15 && format <= PIXFMT_ABGR32;
}

// The adapter's pixels of one read-back, released on every path.
struct VideoPixels {
    void *p = nullptr;
    ~VideoPixels() { free_adapter_video_pixels(p); }
};

} // namespace

bool is_adapter_video_bitmap(const qmBitmap *bm) {
    return gfxa::video_target(bm);
}

uint32_t video_bitmap_caps(uint32_t requested) {
    const qmPluginInfo *ad = gfx_display_adapter();
    if (!ad) return 0;
    const uint32_t a = ad->dispadapterflags, b = ad->dispbitmapflags;
    uint32_t granted = 0;
    if (a & 0x10) granted |= 0x8;
    if (a & 0x2) granted |= 0x20;
    const uint32_t from_bitmap[6][2] = {{0x1, 0x4},  {0x2, 0x10},   {0x4, 0x40},
                                        {0x8, 0x80}, {0x10, 0x200}, {0x20, 0x400}};
    // Each pair is an adapter bit and the answer bit it grants. Bitmap flags 0x5 grant 0x4 and
    // 0x40; a request of 0x48 then gets 0x40 from them, since bits not asked for are masked off.
    for (const auto &m : from_bitmap)
        if (b & m[0]) granted |= m[1];
    return requested & granted;
}

void *adapter_alloc_video_bitmap(int width, int height, unsigned flags, int *alpha_made, void *request) {
    const auto *q = static_cast<const qmVideoBitmapRequest *>(request);
    const qmPluginInfo *ad = gfx_display_adapter();
    if (!q || !q->source || !ad) return nullptr;
    // At most six tags are filled (6, 1, 2, 3, 5, 4), which leaves room for the closing zero tag.
    qmTagItem tags[8] = {};
    int n = 0;
    if (q->display && gfx_display_adapter_data)
        tags[n++] = {6, reinterpret_cast<intptr_t>(gfx_display_adapter_data(q->display))};
    // the adapter's width and height are those of the pixels in tag 1
    int src_w = width, src_h = height;
    // Declared at function level because tag 1 points into it: the converted pixels must live
    // until the adapter call returns.
    Block copy;
    if (q->raw) {
        tags[n++] = {1, reinterpret_cast<intptr_t>(q->source)};
    } else {
        auto *src = static_cast<qmBitmap *>(q->source);
        src_w = src->width, src_h = src->height;
        // a plain copy has the source's size: the handle must describe what the adapter makes
        if (!q->scaled && !q->transformed && (src_w != width || src_h != height)) return nullptr;
        // An adapter bitmap is passed by its own handle, marked by flag 2, so no pixels are read
        // back.
        if (is_adapter_video_bitmap(src)) {
            tags[n++] = {1, reinterpret_cast<intptr_t>(src->inner)};
            flags |= 2;
        } else {
            copy.p = image_rect_to_argb(src, q->mask, q->alpha, 0, 0, src->width, src->height);
            if (!copy.p) return nullptr;
            tags[n++] = {1, reinterpret_cast<intptr_t>(copy.p)};
            if (q->mask || q->alpha) flags |= 1;
        }
    }
    // Outside the branch for the same reason as the copy: tag 5 holds its address during the call.
    double matrix[4];
    if (q->scaled || q->transformed) {
        if (!image_size_ok(q->target_width, q->target_height)) return nullptr;
        tags[n++] = {2, q->target_width};
        tags[n++] = {3, q->target_height};
        // Scaling takes precedence: if both modes are set, no matrix is sent.
        if (!q->scaled) {
            if (!q->matrix) return nullptr;
            std::memcpy(matrix, q->matrix, sizeof matrix);
            tags[n++] = {5, reinterpret_cast<intptr_t>(static_cast<double *>(matrix))};
        }
        tags[n++] = {4, q->smooth};
    }
    tags[n] = {0, 0};
    void *video = gfxa::call<AllocVideoFn>(ad->AllocVideoBitMap, src_w, src_h, flags,
                                           static_cast<const qmTagItem *>(tags));
    // Written only on success; a failed call leaves the caller's value alone.
    if (video && alpha_made) *alpha_made = (flags & 1) ? 1 : 0;
    return video;
}

// Row length counts pixels, not bytes. A return of 0 does not promise a bitmap: when the adapter
// allows the memory fallback, *out stays null and *fallback is 1.
int argb_to_video_bitmap(const uint32_t *buffer, unsigned buffer_flags, int transparent, int width,
                         int height, int row_length, void *display, qmBitmap **out, qmBitmap **alpha_slot,
                         int *fallback) {
    *out = nullptr;
    if (fallback) *fallback = 0;
    if (!image_size_ok(width, height)) return ERR_BITMAP;
    if (!buffer || row_length < width) return ERR_WRONGUSAGE;
    // With any of these flags the buffer's own alpha bytes stand, and the alpha plane and
    // transparent colour are ignored.
    const bool handed = buffer_flags & (ARGB_VIDEO_OPAQUE | ARGB_VIDEO_WITH_ALPHA | ARGB_VIDEO_HANDED);
    qmBitmap *alpha = alpha_slot ? *alpha_slot : nullptr;
    Block made;
    const uint32_t *pixels = buffer;
    if (!handed || row_length != width) {
        // the adapter takes rows without padding, so a padded buffer is packed even when handed over
        made.p = alloc_words(width, height);
        if (!made.p) return ERR_MEM;
        auto *d = static_cast<uint32_t *>(made.p);
        // This lock ends with the enclosing block, before free_alpha releases the plane below.
        PlaneLock a(handed ? nullptr : alpha, 0);
        if (!handed && alpha && (!a.ok() || alpha->width < width || alpha->height < height))
            return a.ok() ? ERR_WRONGUSAGE : ERR_LOCKBMAP;
        for (int r = 0; r < height; r++) {
            const uint32_t *s = buffer + int64_t(r) * row_length;
            uint32_t *o = d + int64_t(r) * width;
            if (handed) {
                std::memcpy(o, s, size_t(width) * 4);
            } else if (a.ok()) {
                const uint8_t *arow = a.base + int64_t(r) * a.bpr;
                for (int c = 0; c < width; c++)
                    o[c] = (s[c] & 0xFFFFFF) | uint32_t(arow[c]) << 24;
            } else if (transparent == -1) {
                for (int c = 0; c < width; c++)
                    o[c] = s[c] | 0xFF000000u;
            } else {
                // Only the low 24 bits are compared: with key 0xFF00FF, pixel 0x12FF00FF becomes
                // 0x00FF00FF, while other colours get 0xFF on top.
                const uint32_t key = uint32_t(transparent) & 0xFFFFFF;
                for (int c = 0; c < width; c++)
                    o[c] = (s[c] & 0xFFFFFF) | ((s[c] & 0xFFFFFF) == key ? 0 : 0xFF000000u);
            }
        }
        pixels = d;
    }
    const bool used_alpha = !handed && alpha;
    // The plane is consumed once its values are in the packed copy, even if the allocation below
    // fails. Clearing the slot keeps the caller from freeing it again; the earlier error returns
    // leave it with the caller.
    if (used_alpha) {
        free_alpha(alpha);
        *alpha_slot = nullptr;
    }
    unsigned flags = BMF_VIDEO;
    if (buffer_flags & ARGB_VIDEO_SMOOTH) flags |= 16;
    // Flag 1 says the pixels carry alpha: from a plane, from a transparent colour, or from a
    // handed buffer not marked opaque.
    if (used_alpha || (!handed && transparent != -1) || (handed && !(buffer_flags & ARGB_VIDEO_OPAQUE)))
        flags |= 1;
    qmVideoBitmapRequest q = {};
    q.source = const_cast<uint32_t *>(pixels);
    q.raw = 1;
    q.display = display;
    // without video bitmaps the engine would hand out an empty memory bitmap: that is no video bitmap
    if (gfxa::flags() & DISPADAPTER_VIDEOBITMAPS) *out = alloc_bitmap(width, height, flags, &q);
    if (*out) return 0;
    const qmPluginInfo *ad = gfx_display_adapter();
    if (ad && (ad->dispadapterflags & DISPADAPTER_MEMORYFALLBACK)) {
        if (fallback) *fallback = 1;
        return 0;
    }
    return ERR_BITMAP;
}

// The outputs are set before any test, so a failure leaves -1 and 0. Pixels returned belong to the
// adapter and go back through free_adapter_video_pixels.
void *adapter_read_video_pixels(qmBitmap *video, int *format, int *has_alpha) {
    const qmPluginInfo *ad = gfx_display_adapter();
    *format = -1, *has_alpha = 0;
    if (!ad || !is_adapter_video_bitmap(video)) return nullptr;
    int alpha = 0, fmt = -1;
    const qmTagItem tags[3] = {
        {1, reinterpret_cast<intptr_t>(&alpha)}, {2, reinterpret_cast<intptr_t>(&fmt)}, {0, 0}};
    void *p =
        gfxa::call<ReadVideoFn>(ad->ReadVideoPixels, video->inner, static_cast<const qmTagItem *>(tags));
    *format = fmt, *has_alpha = alpha != 0;
    return p;
}

void free_adapter_video_pixels(void *pixels) {
    const qmPluginInfo *ad = gfx_display_adapter();
    if (pixels && ad) gfxa::call<FreePixelsFn>(ad->FreeVideoPixels, pixels);
}

// x and y address the video bitmap only; the target is filled from its top left corner. If making
// the alpha plane fails, the target has already been written.
int read_video_pixels_at(qmBitmap *video, int x, int y, qmBitmap *target, int width, int height,
                         qmBitmap **out_alpha) {
    if (out_alpha) *out_alpha = nullptr;
    if (!video || !target || !is_adapter_video_bitmap(video) || x < 0 || y < 0 || width <= 0 || height <= 0 ||
        int64_t(x) + width > video->width || int64_t(y) + height > video->height)
        return ERR_WRONGUSAGE;
    RgbLock t(target, 0);
    if (!t.ok) return ERR_LOCKBMAP;
    if (t.l.width < width || t.l.height < height || !true_colour(t.l.pixfmt)) return ERR_WRONGUSAGE;
    int format, has_alpha;
    VideoPixels px;
    px.p = adapter_read_video_pixels(video, &format, &has_alpha);
    if (!px.p) return ERR_READVIDEOPIXELS;
    if (!true_colour(format)) return ERR_WRONGUSAGE;
    // Alpha is accepted only in the 32-bit formats, which lets the alpha pass below step four
    // bytes per pixel.
    if (has_alpha && (format < PIXFMT_ARGB32 || format > PIXFMT_ABGR32)) return ERR_WRONGUSAGE;
    const int sbpp = pixfmt_bytes(format), dbpp = t.l.bytes_per_pixel;
    // The adapter's rows are taken as unpadded: at width 100 and 3 bytes a row is 300 bytes, and
    // pixel (2, 1) starts at byte 306.
    const int64_t src_row = int64_t(video->width) * sbpp;
    const auto *src = static_cast<const uint8_t *>(px.p);
    for (int r = 0; r < height; r++) {
        const uint8_t *s = src + int64_t(y + r) * src_row + int64_t(x) * sbpp;
        uint8_t *d = static_cast<uint8_t *>(t.l.base) + int64_t(r) * t.l.pixels_per_row * dbpp;
        for (int c = 0; c < width; c++)
            store_pixel(d + int64_t(c) * dbpp, dbpp,
                        rgb_to_pixel(pixel_to_rgb(load_pixel(s + int64_t(c) * sbpp, sbpp), format, 1),
                                     t.l.pixfmt, 1));
    }
    if (!has_alpha || !out_alpha) return 0;
    qmBitmap *a = alloc_alpha(width, height, 0, nullptr, 0);
    if (!a) return ERR_ALLOCALPHA;
    {
        // The plane reaches the caller only after it is filled and this lock's scope has closed.
        PlaneLock p(a, 1);
        if (!p.ok()) {
            free_alpha(a);
            return ERR_LOCKBMAP;
        }
        for (int r = 0; r < height; r++) {
            const uint8_t *s = src + int64_t(y + r) * src_row + int64_t(x) * 4;
            uint8_t *d = p.base + int64_t(r) * p.bpr;
            for (int c = 0; c < width; c++)
                d[c] = uint8_t(pixel_to_rgb(load_pixel(s + int64_t(c) * 4, 4), format, 1) >> 24);
        }
    }
    *out_alpha = a;
    return 0;
}
