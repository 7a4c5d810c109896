// Offscreen bitmaps in plain memory and the program-wide display pixel format. This platform keeps
// no offscreen pixels in video memory, so a request for it (flags bit 3) gets plain memory.
#include "os/qmos_bitmap.h"

#include <atomic>

#include "gfx/pixfmt.h"
#include "os/qmos.h"

namespace {

// Set while the plug-ins load at start-up, before any video thread reads it.
std::atomic<int> display_pixfmt{-1};
// True only while the last format given to qmos_set_display_adapter was not negative; until then
// qmos_video_bitmap_caps grants nothing.
std::atomic<bool> adapter_installed{false};
std::atomic<uint32_t> adapter_flags{0}, bitmap_flags{0};

} // namespace

int qmos_display_pixfmt() {
    return display_pixfmt.load(std::memory_order_relaxed);
}

void qmos_set_display_pixfmt(int format) {
    display_pixfmt.store(format, std::memory_order_relaxed);
}

// The four stores are separate and relaxed, so a thread reading during the call could see new and
// old values mixed. A negative pixfmt puts the depth back to 32 and the caps to 0.
void qmos_set_display_adapter(int pixfmt, uint32_t adapter, uint32_t bitmaps) {
    qmos_set_display_pixfmt(pixfmt);
    adapter_installed.store(pixfmt >= 0, std::memory_order_relaxed);
    adapter_flags.store(adapter, std::memory_order_relaxed);
    bitmap_flags.store(bitmaps, std::memory_order_relaxed);
}

// The result is never more than what was requested. With adapter 0x12 and bitmaps 0x3 the granted
// set is 0x3c, so a request of 0x15 gives 0x14.
uint32_t qmos_video_bitmap_caps(uint32_t requested) {
    const uint32_t a = adapter_flags.load(std::memory_order_relaxed);
    if (!adapter_installed.load(std::memory_order_relaxed) || !(a & 0x10)) return 0;
    const uint32_t b = bitmap_flags.load(std::memory_order_relaxed);
    uint32_t granted = 0;
    if (a & 0x10) granted |= 0x8;
    if (a & 0x2) granted |= 0x20;
    const uint32_t from_bitmap[6][2] = {{0x1, 0x4},  {0x2, 0x10},   {0x4, 0x40},
                                        {0x8, 0x80}, {0x10, 0x200}, {0x20, 0x400}};
    for (const auto &m : from_bitmap)
        if (b & m[0]) granted |= m[1];
    return requested & granted;
}

int qmos_screen_depth() {
    // Read once, so that the test and the lookup use the same value.
    const int f = qmos_display_pixfmt();
    return f < 0 ? 32 : pixfmt_depth(f);
}

// The caller owns the result and gives it back with qmos_free_bitmap. On failure the two out
// values are left untouched.
qmos_bitmap *qmos_alloc_bitmap(int width, int height, unsigned flags, int *flag_out, int *video_out) {
    if (!image_size_ok(width, height)) return nullptr;
    const int set = qmos_display_pixfmt();
    const int format = set < 0 ? PIXFMT_ARGB32 : set;
    const int bpp = pixfmt_bytes(format);
    // Also keeps the divisions by bytes_per_pixel further down from dividing by zero.
    if (bpp == 0) return nullptr;
    // Rows are padded to a multiple of four pixels: width 5 at 4 bytes gives 8 pixels, 32 bytes.
    // The 64-bit arithmetic lets the size be checked before it is narrowed to int.
    const int64_t row = ((int64_t(width) + 3) & ~int64_t(3)) * bpp;
    const int64_t bytes = row * height;
    if (bytes > INT32_MAX) return nullptr;
    auto *bm = static_cast<qmos_bitmap *>(qmos_alloc(int(sizeof(qmos_bitmap)), 1));
    if (!bm) return nullptr;
    bm->pixels = qmos_alloc(int(bytes), flags & 0x40 ? 1 : 0);
    if (!bm->pixels) {
        qmos_free(bm);
        return nullptr;
    }
    bm->bytes_per_row = int(row);
    bm->bytes_per_pixel = bpp;
    bm->pixfmt = format;
    bm->width = width;
    bm->height = height;
    if (flag_out) *flag_out = int(flags & 1);
    if (video_out) *video_out = 0;
    return bm;
}

void qmos_free_bitmap(qmos_bitmap *bitmap) {
    if (!bitmap) return;
    qmos_free(bitmap->pixels);
    qmos_free(bitmap);
}

// The lock borrows the pixels, so base is valid only until the bitmap is freed. On failure only ok
// is written, and lock must not be null even then.
int qmos_lock_bitmap(qmos_bitmap *bm, qmos_bitmap_lock *lock) {
    if (!bm || bm->video) {
        lock->ok = 0;
        return 0;
    }
    lock->base = bm->pixels;
    lock->bytes_per_pixel = bm->bytes_per_pixel;
    // The padded row length, not the width: 8 for a bitmap 5 pixels wide.
    lock->pixels_per_row = bm->bytes_per_row / bm->bytes_per_pixel;
    lock->width = bm->width;
    lock->height = bm->height;
    lock->pixfmt = bm->pixfmt;
    lock->ok = 1;
    return 1;
}

// Nothing to release, since locking only copies fields.
void qmos_unlock_bitmap(qmos_bitmap_lock *) {}

// A null bitmap and an unlisted attribute both give 0.
uintptr_t qmos_bitmap_attr(const qmos_bitmap *bm, int attribute) {
    if (!bm) return 0;
    switch (attribute) {
    case 9: return uintptr_t(bm->bytes_per_row / bm->bytes_per_pixel);
    case 16: return uintptr_t(bm->pixfmt);
    case 18: return reinterpret_cast<uintptr_t>(bm->pixels);
    default: return 0;
    }
}

int qmos_begin_double_buffer(void *) {
    return 0;
}
int qmos_end_double_buffer(void *) {
    return 0;
}
int qmos_flip(void *) {
    return 0;
}
void qmos_display_reset_hook(void *) {}
