// Fuzz target for the image operations that take numbers and pens from scripts: distortions of small
// images with any numbers (NaN, infinities, 1e300, any count) and random remapping jobs (pixel formats,
// masks, alpha channels, palettes, flags, counts, pens). Every buffer has exactly the size the call may
// use, so AddressSanitizer sees any access beyond it.
// Input: a job byte, then the bytes that choose the fields (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_bytes.h"
#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "imageops/imageops.h"

namespace {

// Adds to the byte reader a source of doubles that leans towards values which arithmetic on sizes
// and coordinates handles badly.
struct Input : fuzz::Bytes {
    // One byte picks the case: 0 to 6 are fixed values, 7 is a fraction in steps of 1/65536, and 8
    // and 9 share a whole number from -128 to 127. Byte 19 gives 19 % 10 = 9, so a following 0xFE
    // comes out as -2.
    double number() {
        switch (byte() % 10) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return 1e300;
        case 4: return -1e300;
        case 5: return 0;
        case 6: return -1;
        case 7: return word() / 65536.0;
        default: return int8_t(byte());
        }
    }
};

// Works in two stages, as the result's size is known only after distortion_coefficients: that call
// reports the size, then the output buffers are made to fit it and distortion_resample fills them.
void distort_job(Input &in) {
    static const int methods[] = {DISTORT_PERSPECTIVE, DISTORT_ARC, DISTORT_POLAR, DISTORT_BARREL, 7};
    static const int formats[] = {-1,           PIXFMT_RGB16,  PIXFMT_BGR15_SWAPPED, PIXFMT_RGB24,
                                  PIXFMT_BGR24, PIXFMT_ARGB32, PIXFMT_ABGR32};
    const int W = 1 + in.byte() % 16, H = 1 + in.byte() % 16;
    const int format = formats[in.byte() % 7];
    // Format -1 stands for a job without pixels: bpp is 0 and both pixel pointers stay null. The
    // vectors still get one byte per pixel, but are not handed over.
    const int bpp = format < 0 ? 0 : pixfmt_bytes(format);
    std::vector<uint8_t> src(size_t(W) * H * (bpp ? bpp : 1));
    for (auto &b : src)
        b = in.byte();
    // One bit per pixel, rounded up to whole bytes: a width of 9 gives (9 + 7) / 8 = 2 bytes a
    // row.
    const int mbpr = (W + 7) / 8;
    std::vector<uint8_t> smask(size_t(mbpr) * H), splane(size_t(W) * H);
    for (auto &b : smask)
        b = in.byte();
    for (auto &b : splane)
        b = in.byte();
    // Bits 1, 2 and 4 switch the alpha flag, source mask and source plane; 8 and 16 the result's
    // mask and plane. They are independent, so a result mask can be asked for without a source
    // mask.
    const uint8_t parts = in.byte();
    const int count = in.byte() % 24;
    std::vector<double> numbers(static_cast<size_t>(count));
    for (double &n : numbers)
        n = in.number();
    qmDistortImage si = {W, H, 0, 0, bpp ? src.data() : nullptr, W}, ri = {};
    qmDistortJob j = {};
    j.method = methods[in.byte() % 5], j.count = count, j.numbers = numbers.data(), j.source = &si;
    j.result = &ri, j.alpha = parts & 1, j.bytes_per_pixel = bpp, j.format = format < 0 ? 0 : format;
    if (parts & 2) j.src_mask = smask.data(), j.src_mask_bpr = mbpr;
    if (parts & 4) j.src_plane = splane.data(), j.src_plane_bpr = W;
    distortion_coefficients(&j);
    // A refused job must not leave coefficients behind, since nobody would free them on this path.
    if (j.error) {
        if (j.coefficients) __builtin_trap();
        return;
    }
    // The product is taken in 64 bits, because two int sizes can overflow an int before the limit
    // is compared.
    const int64_t pixels = int64_t(j.result_width) * j.result_height;
    if (j.result_width < 1 || j.result_height < 1 || pixels > QM_MAX_IMAGE_PIXELS) __builtin_trap();
    // The limit is 65536 pixels: 256 x 256 is still drawn, 257 x 256 is not. This return skips
    // distortion_resample, so the coefficients are released here.
    if (pixels > (1 << 16)) {
        // large results are sound but slow: check the geometry only
        delete[] j.coefficients;
        return;
    }
    const int RW = j.result_width, RH = j.result_height, rmbpr = (RW + 7) / 8;
    std::vector<uint8_t> out(size_t(pixels) * (bpp ? bpp : 1)), rmask(size_t(rmbpr) * RH),
        rplane(static_cast<size_t>(pixels));
    // The job already holds the address of ri, so filling it in place is enough, but it has to
    // happen before the resampling.
    ri = {RW, RH, 0, 0, bpp ? out.data() : nullptr, RW};
    if (parts & 8) j.dst_mask = rmask.data(), j.dst_mask_bpr = rmbpr;
    if (parts & 16) j.dst_plane = rplane.data(), j.dst_plane_bpr = RW;
    distortion_resample(&j);
}

void remap_job(Input &in) {
    const int W = 1 + in.byte() % 12, H = 1 + in.byte() % 12;
    const int sx = in.byte() % 4, sy = in.byte() % 4;
    const int format = in.byte() % 16; // 15: no pixel format
    const int bpp = format < 15 ? pixfmt_bytes(format) : 1 + in.byte() % 4;
    // The source row is just wide enough for the rectangle at its offset: W = 5 with sx = 3 gives
    // 8 pixels, and the rectangle ends on the last one. Rows, and the destination with dx and dy,
    // follow the same rule.
    const int ppr = W + sx;
    std::vector<uint8_t> src(size_t(ppr) * (H + sy) * bpp);
    for (auto &b : src)
        b = in.byte() & (in.byte() | 0x0F); // some repetition, so that exact passes happen
    uint32_t src_palette[256], palette[256];
    for (auto &c : src_palette)
        c = uint32_t(in.word());
    for (auto &c : palette)
        c = uint32_t(in.word());
    const int dx = in.byte() % 3, dy = in.byte() % 3, dbpr = W + dx;
    std::vector<uint8_t> dst(size_t(dbpr) * (H + dy));
    for (auto &b : dst)
        b = in.byte();
    const uint8_t parts = in.byte();
    qmBitmap *mask = nullptr, *alpha = nullptr;
    // the planes cover the source rows from 0, 0 to the rectangle's far corner
    if (parts & 1) mask = alloc_mask(nullptr, W + sx, H + sy, 0, nullptr, 0);
    if (parts & 2) alpha = alloc_alpha(W + sx, H + sy, 0, nullptr, 0);
    for (qmBitmap *p : {mask, alpha}) {
        if (!p) continue;
        uint8_t *base;
        int bpr;
        void *t = lock_plane(p, &base, &bpr, 1);
        if (!t) continue;
        // About half of the bytes become 0xFF, so solid stretches are common beside mixed values.
        // The loop covers whole rows, padding included.
        for (int i = 0; i < bpr * p->height; i++)
            base[i] = in.byte() | (in.byte() & 0x80 ? 0xFF : 0);
        unlock_plane(t);
    }
    int count = int(in.byte()) + (in.byte() & 1 ? 45 : 0) - 2; // -2 .. 298
    // Gives -1 to 254, or 299 to 554 when the other byte is 0, so pens beyond a 256-entry palette
    // occur too.
    const int src_pen = int(in.byte()) - 1 + (in.byte() == 0 ? 300 : 0);
    const int wanted = int(in.byte() % 4 ? -1 : in.byte()) + (in.byte() == 1 ? 256 : 0);
    const int flags = in.byte() & 0x7F, arg = in.word();
    const int threshold = int(in.byte()) - 1;
    int tp = 0;
    const int rc = remap_to_palette(src.data(), parts & 4 ? nullptr : src_palette, src_pen, format, bpp, sx,
                                    sy, dst.data(), dx, dy, W, H, ppr, dbpr, palette, wanted, mask, alpha,
                                    &count, arg, flags, &tp, threshold);
    // The count and the transparent pen are checked only when the call returns 1; other results
    // make no promise about them here.
    if (rc == 1 && (count < 0 || count > 257 || tp < -1 || tp > 255)) __builtin_trap();
    if (mask) free_mask(mask);
    if (alpha) free_alpha(alpha);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in;
    in.data = data, in.size = size;
    if (in.byte() & 1)
        remap_job(in);
    else
        distort_job(in);
    return 0;
}
