// Fuzz target for the transition kernels: random dissolve, roll and strip-copy jobs in buffers of
// exactly the size each job needs, run through the generic loops and the fast paths, which must agree
// bit for bit (targets, masks, alpha planes and the roll's counts).
// Input: an operation byte, then sizes, threshold, angles, positions and the bytes that fill the
// buffers, all drawn in order (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_bytes.h"
#include "gfx/kernels.h"
#include "gfx/transition_kernels.h"

namespace {

void agree(bool same) {
    if (!same) __builtin_trap();
}

std::vector<uint8_t> fill(fuzz::Bytes &in, size_t n) {
    std::vector<uint8_t> v(n ? n : 1);
    for (auto &b : v)
        b = in.byte();
    return v;
}

int size_1_300(fuzz::Bytes &in) {
    return (in.byte() << 8 | in.byte()) % 300 + 1;
}

double angle(fuzz::Bytes &in) {
    switch (in.byte() % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity() * (in.byte() & 1 ? 1 : -1);
    case 2: return double(in.word()) * 1e290;
    default: return double(int16_t(in.byte() << 8 | in.byte())) / 1000.0;
    }
}

void dissolve(fuzz::Bytes &in) {
    const int w = size_1_300(in), h = size_1_300(in);
    const int eight = in.byte() & 1, invert = in.byte() & 1;
    const int threshold = in.word() % 600 - 100;
    const int bpr = (eight ? w : (w + 7) / 8) + in.byte() % 3;
    const auto noise = fill(in, size_t(w) * h);
    const auto src = fill(in, size_t(bpr) * h);
    const bool own_mask = in.byte() & 1;
    std::vector<uint8_t> out[2];
    out[0] = fill(in, size_t(bpr) * h);
    out[1] = out[0];
    for (int fast : {0, 1}) {
        gfx_set_fast_paths(fast != 0);
        const qmDissolveJob job = {eight || own_mask ? src.data() : nullptr,
                                   out[fast].data(),
                                   w,
                                   h,
                                   bpr,
                                   bpr,
                                   noise.data(),
                                   eight,
                                   invert};
        dissolve_mask(&job, threshold);
    }
    agree(out[0] == out[1]);
}

void strips(fuzz::Bytes &in, bool roll) {
    const int w = size_1_300(in) % 120 + 1, h = size_1_300(in) % 120 + 1;
    const int bpp = (const int[]){1, 2, 4, 4}[in.byte() % 4];
    const int mode = in.byte() % 4; // mask, alpha, palette, plain
    const int ppr = w + in.byte() % 3;
    const int mbpr = (w + 7) / 8 + in.byte() % 2;
    const bool pens = bpp == 1 || mode == 2;
    const int src_bpp = pens ? 1 : bpp;
    const auto src = fill(in, size_t(ppr) * h * src_bpp);
    const auto smask = fill(in, size_t(mbpr) * h);
    const auto salpha = fill(in, size_t(ppr) * h);
    std::vector<uint32_t> palette(256);
    for (auto &c : palette)
        c = uint32_t(in.word());
    const int count = roll ? (in.byte() << 8 | in.byte()) % 1000 + 1 : 1;
    std::vector<double> angles(static_cast<size_t>(count));
    for (auto &a : angles)
        a = angle(in);
    const int position = in.byte() & 1 ? in.word() : int(in.byte()) - 20;
    const int format = bpp == 4 ? 10 + in.byte() % 4 : in.byte() % 8;
    const int vertical = in.byte() & 1;
    const int transparent = in.byte() & 1 ? -1 : in.byte();
    const int rw = in.byte() % w + 1, rh = in.byte() % h + 1;
    const int sx = in.byte() % (w - rw + 1), sy = in.byte() % (h - rh + 1);
    const int dx = in.byte() % (w - rw + 1), dy = in.byte() % (h - rh + 1);
    std::vector<uint8_t> dst[2], dmask[2], dalpha[2];
    dst[0] = fill(in, size_t(ppr) * h * bpp), dst[1] = dst[0];
    dmask[0] = fill(in, size_t(mbpr) * h), dmask[1] = dmask[0];
    dalpha[0] = fill(in, size_t(ppr) * h), dalpha[1] = dalpha[0];
    int drawn[2] = {}, first[2] = {};
    for (int fast : {0, 1}) {
        gfx_set_fast_paths(fast != 0);
        qmStripJob j{};
        j.src = src.data(), j.dst = dst[fast].data();
        j.src_mask = mode == 0 ? smask.data() : nullptr, j.dst_mask = dmask[fast].data();
        j.src_alpha = mode <= 1 ? salpha.data() : nullptr, j.dst_alpha = dalpha[fast].data();
        j.angles = angles.data(), j.format = format;
        j.src_ppr = ppr, j.src_bytes_per_pixel = src_bpp, j.dst_ppr = ppr;
        j.width = w, j.height = h;
        j.src_mask_bpr = j.dst_mask_bpr = mbpr, j.src_alpha_bpr = j.dst_alpha_bpr = ppr;
        j.vertical = vertical, j.count = count, j.position = position;
        j.dst_bytes_per_pixel = bpp;
        j.palette = mode <= 2 ? palette.data() : nullptr, j.transparent_pen = transparent;
        if (roll) {
            roll_lines(&j);
            drawn[fast] = j.lines_drawn, first[fast] = j.first_line;
            agree(j.last_position == position && j.lines_drawn >= 0 && j.lines_drawn <= count);
        } else if (bpp == 4) {
            strip_copy32(&j, sx, sy, rw, rh, dx, dy);
        } else if (bpp == 2) {
            strip_copy16(&j, sx, sy, rw, rh, dx, dy);
        }
    }
    agree(dst[0] == dst[1] && dmask[0] == dmask[1] && dalpha[0] == dalpha[1]);
    agree(drawn[0] == drawn[1] && first[0] == first[1]);
    if (!roll) return;
    // a window drawn from the input (partly or wholly off the image too): the same counts, and with
    // falling sources counted by bisection when the angles allow it
    std::vector<uint8_t> wdst = fill(in, size_t(ppr) * h * bpp), wmask = fill(in, size_t(mbpr) * h),
                         walpha = fill(in, size_t(ppr) * h);
    qmStripJob j{};
    j.src = src.data(), j.dst = wdst.data();
    j.src_mask = mode == 0 ? smask.data() : nullptr, j.dst_mask = wmask.data();
    j.src_alpha = mode <= 1 ? salpha.data() : nullptr, j.dst_alpha = walpha.data();
    j.angles = angles.data(), j.format = format;
    j.src_ppr = ppr, j.src_bytes_per_pixel = src_bpp, j.dst_ppr = ppr;
    j.width = w, j.height = h;
    j.src_mask_bpr = j.dst_mask_bpr = mbpr, j.src_alpha_bpr = j.dst_alpha_bpr = ppr;
    j.vertical = vertical, j.count = count, j.position = position;
    j.dst_bytes_per_pixel = bpp;
    j.palette = mode <= 2 ? palette.data() : nullptr, j.transparent_pen = transparent;
    j.windowed = 1;
    j.window_x = int(in.byte()) - 40, j.window_y = int(in.byte()) - 40;
    j.window_width = int(in.byte()) - 10, j.window_height = int(in.byte()) - 10;
    j.sources_fall = roll_sources_fall(angles.data(), count);
    roll_lines(&j);
    agree(j.lines_drawn == drawn[1] && j.first_line == first[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    fuzz::Bytes in{data, size};
    switch (in.byte() % 3) {
    case 0: dissolve(in); break;
    case 1: strips(in, true); break;
    default: strips(in, false); break;
    }
    gfx_set_fast_paths(true);
    return 0;
}
