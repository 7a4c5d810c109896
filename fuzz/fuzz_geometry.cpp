// Fuzz target for the scaling, transformation and line kernels: random jobs (sizes 1 to 300, ratios up
// to 1:20000, near-singular matrices, line ends far outside) on buffers of exactly the size each job
// needs, so that AddressSanitizer sees any read or write outside them.
// Input: a job byte, then the bytes that choose sizes, formats, matrix entries and coordinates, and
// that fill the buffers (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/pen.h"
#include "gfx/scale.h"

namespace {

// Every size, flag, coordinate and buffer byte is drawn from this one running position, so adding,
// dropping or reordering a read changes what a saved input means from there on. With size 0 each
// byte is 0, which keeps the modulo from dividing by zero.
struct Input {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return size ? data[pos++ % size] : 0; }
    uint32_t word() {
        return uint32_t(byte()) << 24 | uint32_t(byte()) << 16 | uint32_t(byte()) << 8 | byte();
    }
    // Two bytes give 0 to 65535, folded into 1 to 300, so no side is ever 0: two bytes of 1 make
    // 257 and a side of 258.
    int side() { return 1 + (int(byte()) << 8 | byte()) % 300; }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &x : v)
            x = byte();
        return v;
    }
};

// Both picture jobs pick an entry with a byte modulo 10, so that number must follow the table's
// length. A new entry must also suit their bpp chain, which gives 2 bytes for 0 to 7, 3 for 8, 4
// for 10 to 13 and 1 for 14.
const int formats[] = {0, 3, 4, 7, 8, 10, 11, 12, 13, 14};

void scale_job(Input &in) {
    const int format = formats[in.byte() % 10];
    const int bpp = format <= 7 ? 2 : format <= 9 ? 3 : format == 14 ? 1 : 4;
    int sw = in.side(), sh = in.side(), dw = in.side(), dh = in.side();
    // extreme ratios: one side to 20,000 with the other small
    switch (in.byte() % 4) {
    case 0: dw = 20000, dh = 1 + dh % 3; break;
    case 1: dh = 20000, dw = 1 + dw % 3; break;
    case 2: sw = 1, sh = 1; break;
    default: break;
    }
    const int flags = in.byte();
    const int src_x = flags >> 4 & 7;
    // Allocation waits until the switch has settled the sides: a 20000 by 3 target at 4 bytes
    // takes 240000 bytes.
    auto src = in.bytes(size_t(sw) * sh * bpp);
    std::vector<uint8_t> dst(size_t(dw) * dh * bpp), plane, dplane, mask, dmask;
    qmScaleJob j = {};
    j.src = (flags & 1) ? nullptr : src.data(), j.dst = dst.data();
    j.src_width = sw, j.src_height = sh, j.dst_width = dw, j.dst_height = dh;
    j.src_ppr = sw, j.dst_ppr = dw, j.format = format, j.bytes_per_pixel = bpp, j.smooth = flags & 2;
    if (flags & 4) {
        plane = in.bytes(size_t(sw) * sh), dplane.resize(size_t(dw) * dh);
        j.src_plane = plane.data(), j.dst_plane = dplane.data(), j.src_plane_bpr = sw, j.dst_plane_bpr = dw;
    }
    if (flags & 8) {
        // The bits skipped before the first source pixel count towards the row: src_x 7 and width
        // 10 need 24 bits, so 3 bytes, where the width alone would take 2.
        const int mbpr = (src_x + sw + 7) / 8, dbpr = (dw + 7) / 8;
        mask = in.bytes(size_t(mbpr) * sh), dmask.resize(size_t(dbpr) * dh);
        j.src_mask = mask.data(), j.dst_mask = dmask.data(), j.src_mask_bpr = mbpr, j.dst_mask_bpr = dbpr;
        j.src_x = src_x;
    }
    // The caller provides both tables, one entry longer than the target's width and height, and
    // they must live until scale_image returns.
    std::vector<int64_t> xt(size_t(dw) + 1), yt(size_t(dh) + 1);
    j.xtab = xt.data(), j.ytab = yt.data();
    scale_image(&j);
}

void transform_job(Input &in, bool quarter) {
    const int format = formats[in.byte() % 10];
    const int bpp = format <= 7 ? 2 : format <= 9 ? 3 : format == 14 ? 1 : 4;
    const int sw = in.side() % 120 + 1, sh = in.side() % 120 + 1;
    const int flags = in.byte();
    const int src_x = flags >> 4 & 7;
    int dw, dh;
    double m[6];
    if (quarter) {
        // A quarter turn swaps the sides, so a 30 by 50 source needs a 50 by 30 target.
        dw = sh, dh = sw;
    } else {
        dw = in.side(), dh = in.side();
        for (int k = 0; k < 6; k++) {
            const int32_t v = int32_t(in.word());
            // The shift stops at 30 so that the divisor fits an int; entries range from huge
            // values to tiny fractions.
            m[k] = double(v) / double(1 << (in.byte() % 31));
        }
        // This leaves m[0] * m[3] - m[1] * m[2] at about m[0] * 1e-12: entries 2, 4 and 3 make
        // m[3] just over 6 and the difference about 2e-12. A zero m[0] is replaced by 1 as
        // divisor.
        if (flags & 0x80) m[3] = m[1] * m[2] / (m[0] != 0 ? m[0] : 1) + 1e-12; // near-singular
    }
    auto src = in.bytes(size_t(sw) * sh * bpp);
    std::vector<uint8_t> dst(size_t(dw) * dh * bpp), plane, dplane, mask;
    const int dbpr = (dw + 7) / 8;
    std::vector<uint8_t> dmask(size_t(dbpr) * dh);
    qmTransformJob j = {};
    j.src = (flags & 1) ? nullptr : src.data(), j.dst = dst.data();
    j.src_width = sw, j.src_height = sh, j.src_ppr = sw, j.dst_width = dw, j.dst_height = dh, j.dst_ppr = dw;
    j.format = format, j.bytes_per_pixel = bpp, j.smooth = flags & 2, j.matrix = m,
    j.turn = 1 + (flags >> 3 & 1);
    j.dst_mask = dmask.data(), j.dst_mask_bpr = dbpr;
    if (flags & 4) {
        plane = in.bytes(size_t(sw) * sh), dplane.resize(size_t(dw) * dh);
        j.src_plane = plane.data(), j.dst_plane = dplane.data(), j.src_plane_bpr = sw, j.dst_plane_bpr = dw;
    }
    // This bit is also the top bit of src_x, so a masked job starts at bit 4 to 7.
    if (flags & 0x40) {
        const int mbpr = (src_x + sw + 7) / 8;
        mask = in.bytes(size_t(mbpr) * sh);
        j.src_mask = mask.data(), j.src_mask_bpr = mbpr, j.src_x = src_x;
    }
    if (quarter)
        quarter_turn_image(&j);
    else
        transform_image(&j);
}

void line_job(Input &in) {
    const int w = in.side(), h = in.side();
    const int flags = in.byte();
    const int bpp = (flags & 1) ? 2 : 4;
    // All three buffers start zeroed and are shared by the four lines, so later lines draw over
    // earlier ones.
    std::vector<uint8_t> px(size_t(w) * h * bpp), mask(size_t((w + 7) / 8) * h), alpha(size_t(w) * h);
    qmPen p = {};
    p.dst = px.data(), p.dst_ppr = w, p.bytes_per_pixel = bpp, p.format = bpp == 2 ? 4 : 10;
    p.colour = in.word(), p.red = in.byte(), p.green = in.byte(), p.blue = in.byte();
    p.level = in.byte(), p.opacity = in.byte(), p.thickness = int(int8_t(in.byte()));
    p.dst_width = w, p.dst_height = h;
    if (flags & 2) p.dst_mask = mask.data(), p.dst_mask_bpr = (w + 7) / 8, p.mask_mode = in.byte() % 8;
    if (flags & 4) p.dst_alpha = alpha.data(), p.dst_alpha_bpr = w;
    for (int n = 0; n < 4; n++) {
        const int x1 = int(in.word()), y1 = int(in.word()), x2 = int(in.word()), y2 = int(in.word());
        // half the lines keep near the target so that they cross it
        const bool near = in.byte() & 1;
        // The remainder keeps the sign of x1: with w 100, 250 becomes 150 and -250 becomes -350.
        // Only the first end is pulled in; the second keeps its full 32-bit range.
        const int a = near ? x1 % (3 * w) - w : x1, b = near ? y1 % (3 * h) - h : y1;
        if (flags & 8)
            pen_line_aa(&p, a, b, x2, y2);
        else
            pen_line_thick(&p, a, b, x2, y2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    Input in{data, size};
    switch (in.byte() % 4) {
    case 0: scale_job(in); break;
    case 1: transform_job(in, false); break;
    case 2: transform_job(in, true); break;
    default: line_job(in); break;
    }
    return 0;
}
