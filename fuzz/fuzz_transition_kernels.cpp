// Fuzz target for the transition kernels: random dissolve, roll and strip-copy jobs in buffers of
// exactly the size each job needs, run through the generic loops and the fast paths, which must agree
// bit for bit (targets, masks, alpha planes and the roll's counts); and ripple and swirl passes, whole
// and through a window, which must agree inside the window and leave everything outside it.
// Input: an operation byte, then sizes, threshold, angles, positions and the bytes that fill the
// buffers, all drawn in order (cycled when short).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_bytes.h"
#include "gfx/fx_kernels.h"
#include "gfx/kernels.h"
#include "gfx/transition_kernels.h"

namespace {

// Traps rather than returning a failure, so the process dies at the check that failed and the
// fuzzer keeps the input that led there.
void agree(bool same) {
    if (!same) __builtin_trap();
}

// Draws n bytes from the input, so the order of the calls decides which bytes each buffer gets. A
// request for 0 still makes one element, which keeps data() pointing at real storage. With no
// slack behind the last byte, a memory checker can notice an access one past the end.
std::vector<uint8_t> fill(fuzz::Bytes &in, size_t n) {
    std::vector<uint8_t> v(n ? n : 1);
    for (auto &b : v)
        b = in.byte();
    return v;
}

// Two bytes make 0 to 65535, folded into 1 to 300: two bytes of 1 make 257, and 257 % 300 + 1 is
// 258. Zero never comes out, so callers may use the result as a divisor or a buffer size.
int size_1_300(fuzz::Bytes &in) {
    return (in.byte() << 8 | in.byte()) % 300 + 1;
}

// Three of eight draws give values a kernel cannot simply turn into a line number: NaN, an
// infinity of either sign, or a huge product. The other five give thousandths from -32.768 to
// 32.767; the bytes 0xFF 0xFF become -1 and so -0.001.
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
    // The threshold also falls outside the 0 to 255 a noise byte can hold, so cuts that take no
    // pixel or every pixel are tried too.
    const int threshold = in.word() % 600 - 100;
    // A row is one byte per pixel or one bit per pixel rounded up, plus 0 to 2 spare bytes: 10
    // pixels in bits need (10 + 7) / 8 = 2.
    const int bpr = (eight ? w : (w + 7) / 8) + in.byte() % 3;
    const auto noise = fill(in, size_t(w) * h);
    const auto src = fill(in, size_t(bpr) * h);
    const bool own_mask = in.byte() & 1;
    std::vector<uint8_t> out[2];
    // Both targets start with the same random bytes, so a byte that only one of the two paths
    // writes shows up as a difference, spare row bytes included.
    out[0] = fill(in, size_t(bpr) * h);
    out[1] = out[0];
    for (int fast : {0, 1}) {
        gfx_set_fast_paths(fast != 0);
        // The source is null only for a one-bit job without a mask of its own; an eight-bit job
        // has one in either case.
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

// Runs one random job twice, on identical copies of the target planes, with roll choosing between
// the line roll and the plain rectangle copy. A roll is then repeated through a window.
void strips(fuzz::Bytes &in, bool roll) {
    const int w = size_1_300(in) % 120 + 1, h = size_1_300(in) % 120 + 1;
    const int bpp = (const int[]){1, 2, 4, 4}[in.byte() % 4];
    const int mode = in.byte() % 4; // mask, alpha, palette, plain
    const int ppr = w + in.byte() % 3;
    const int mbpr = (w + 7) / 8 + in.byte() % 2;
    // Pen sources take one byte per pixel whatever the target's depth, so the source buffer is
    // sized by src_bpp and the target by bpp.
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
    // The size is drawn first and the origins from what remains, so both rectangles stay inside
    // the picture: with w = 10 and rw = 4, sx is 0 to 6 and sx + rw is at most 10.
    const int rw = in.byte() % w + 1, rh = in.byte() % h + 1;
    const int sx = in.byte() % (w - rw + 1), sy = in.byte() % (h - rh + 1);
    const int dx = in.byte() % (w - rw + 1), dy = in.byte() % (h - rh + 1);
    std::vector<uint8_t> dst[2], dmask[2], dalpha[2];
    dst[0] = fill(in, size_t(ppr) * h * bpp), dst[1] = dst[0];
    dmask[0] = fill(in, size_t(mbpr) * h), dmask[1] = dmask[0];
    dalpha[0] = fill(in, size_t(ppr) * h), dalpha[1] = dalpha[0];
    // the job over the given target pictures
    const auto job_into = [&](uint8_t *target, uint8_t *target_mask, uint8_t *target_alpha) {
        // Only the target pointers differ between runs; the sources are shared. The modes overlap:
        // mode 0 passes mask, alpha and palette, mode 1 alpha and palette, mode 2 the palette
        // alone and mode 3 none of them.
        qmStripJob j{};
        j.src = src.data(), j.dst = target;
        j.src_mask = mode == 0 ? smask.data() : nullptr, j.dst_mask = target_mask;
        j.src_alpha = mode <= 1 ? salpha.data() : nullptr, j.dst_alpha = target_alpha;
        j.angles = angles.data(), j.format = format;
        j.src_ppr = ppr, j.src_bytes_per_pixel = src_bpp, j.dst_ppr = ppr;
        j.width = w, j.height = h;
        j.src_mask_bpr = j.dst_mask_bpr = mbpr, j.src_alpha_bpr = j.dst_alpha_bpr = ppr;
        j.vertical = vertical, j.count = count, j.position = position;
        j.dst_bytes_per_pixel = bpp;
        j.palette = mode <= 2 ? palette.data() : nullptr, j.transparent_pen = transparent;
        return j;
    };
    int drawn[2] = {}, first[2] = {};
    for (int fast : {0, 1}) {
        gfx_set_fast_paths(fast != 0);
        qmStripJob j = job_into(dst[fast].data(), dmask[fast].data(), dalpha[fast].data());
        if (roll) {
            roll_lines(&j);
            drawn[fast] = j.lines_drawn, first[fast] = j.first_line;
            // A roll must report the requested position back, and can't have drawn more lines than
            // it has angles.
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
    // The windowed run gets fresh targets because just its counts are compared, not its pixels. It
    // runs with the fast paths on, as the loop above left them.
    qmStripJob j = job_into(wdst.data(), wmask.data(), walpha.data());
    j.windowed = 1;
    // Origins run from -40 to 215 and sizes from -10 to 245, so empty and negative windows occur
    // as well.
    j.window_x = int(in.byte()) - 40, j.window_y = int(in.byte()) - 40;
    j.window_width = int(in.byte()) - 10, j.window_height = int(in.byte()) - 10;
    j.sources_fall = roll_sources_fall(angles.data(), count);
    roll_lines(&j);
    agree(j.lines_drawn == drawn[1] && j.first_line == first[1]);
}

// A ripple or a swirl pass over random pictures (pixels, target planes, a fading alpha, a second
// picture, pens, 16-bit pixels), once whole and once through a window drawn from the input, partly or
// wholly off the picture too: the window's pixels and plane bits as the whole pass made them, the
// rest as they were.
void displacement(fuzz::Bytes &in) {
    const int w = in.byte() % 90 + 1, h = in.byte() % 90 + 1;
    const bool swirl = in.byte() & 1;
    const int kind = in.byte() % 6;
    // Every picture is stored as n 32-bit words; 16-bit pixels use the first half of that, which
    // is why the final check steps by bpp bytes.
    const size_t n = size_t(w) * h, mbpr = size_t(w + 7) / 8, bpp = kind == 5 ? 2 : 4;
    const auto words = [&](size_t count) {
        std::vector<uint32_t> v(count);
        for (auto &x : v)
            x = uint32_t(in.word());
        return v;
    };
    // All sources are drawn whether or not the kind uses them, so the fields after them come from
    // the same input positions for every kind.
    const std::vector<uint32_t> first = words(n), second = words(n), pal1 = words(256), pal2 = words(256);
    const auto pens1 = fill(in, n), pens2 = fill(in, n), alpha = fill(in, n), mask = fill(in, mbpr * h);
    const std::vector<uint32_t> target = words(n);
    const auto target_alpha = fill(in, n), target_mask = fill(in, mbpr * h);
    // A swirl gets frames -359 to 720, a ripple -2 to 253, so negative frames reach both.
    const int frame = swirl ? int(uint32_t(in.word()) % 1080) - 359 : int(in.byte()) - 2;
    const int centre_x = int(in.byte()) - 40, centre_y = int(in.byte()) - 40;
    const double wavelength = in.byte() / 8.0, amplitude = int8_t(in.byte()), step = in.byte() / 16.0,
                 phase = in.byte() / 10.0;
    const int half = in.byte() % 20, radius = in.byte();
    // One choice holds for both passes: here the whole pass is compared with the windowed one, not
    // the fast paths with the generic loops.
    gfx_set_fast_paths(in.byte() & 1);
    const qmDisplaceWindow window = {1, int(in.byte()) - 40, int(in.byte()) - 40, int(in.byte()) - 10,
                                     int(in.byte()) - 10};
    std::vector<uint32_t> out[2] = {target, target};
    std::vector<uint8_t> out_alpha[2] = {target_alpha, target_alpha},
                         out_mask[2] = {target_mask, target_mask};
    // Both passes share these tables, so each pass hands them to its prepare call again before
    // drawing.
    std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
    std::vector<int> distances(n);
    for (int part : {0, 1}) {
        // Generic because the ripple and swirl jobs are separate types with the same field names.
        // It must run before the prepare call, and only the second pass gets the window; the first
        // keeps the zeroed one.
        const auto wire = [&](auto &j) {
            j.width = w, j.height = h, j.format = kind == 5 ? 4 : 10;
            j.target = out[part].data(), j.target_ppr = w;
            if (kind == 1) {
                j.target_alpha = out_alpha[part].data(), j.target_alpha_bpr = w;
                j.target_mask = out_mask[part].data(), j.target_mask_bpr = int(mbpr);
            }
            if (kind == 2) {
                j.first = first.data(), j.first_ppr = w, j.first_alpha = alpha.data(), j.first_alpha_bpr = w;
                j.target_alpha = out_alpha[part].data(), j.target_alpha_bpr = w, j.fade = 1;
            }
            if (kind == 3)
                j.first = first.data(), j.first_ppr = w, j.second = second.data(), j.second_ppr = w;
            if (kind == 4) {
                j.first = pens1.data(), j.first_ppr = w, j.first_palette = pal1.data();
                j.second = pens2.data(), j.second_ppr = w, j.second_kind = 1, j.second_palette = pal2.data();
                j.first_mask = mask.data(), j.first_mask_bpr = int(mbpr);
            }
            if (part) j.window = window;
        };
        if (swirl) {
            qmSwirlJob j = {};
            wire(j);
            j.sine = sine.data(), j.cosine = cosine.data();
            swirl_prepare(&j);
            // The kernel must return 1 in both passes, even when the window misses the picture.
            agree((kind == 5 ? swirl_pixels16(&j, frame) : swirl_pixels32(&j, frame)) == 1);
            continue;
        }
        qmRippleJob j = {};
        wire(j);
        j.distances = distances.data(), j.sine = sine.data(), j.wavelength = wavelength,
        j.amplitude = amplitude;
        j.amplitude_step = step, j.half_frames = half, j.phase = phase;
        j.centre_x = centre_x, j.centre_y = centre_y, j.max_radius = radius;
        ripple_prepare(&j);
        agree((kind == 5 ? ripple_pixels16(&j, frame) : ripple_pixels32(&j, frame)) == 1);
    }
    const auto *whole = reinterpret_cast<const uint8_t *>(out[0].data()),
               *part = reinterpret_cast<const uint8_t *>(out[1].data()),
               *before = reinterpret_cast<const uint8_t *>(target.data());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Half-open on both axes, so a width or height of zero or less leaves no pixel inside
            // and the second pass must not have changed anything.
            const bool inside =
                x >= window.x && x < window.x + window.width && y >= window.y && y < window.y + window.height;
            // Pixel (10, 1) of a picture 20 wide is index 30; with mbpr = 3 its mask byte is 3 + 1
            // = 4 and its bit 0x80 >> 2 = 0x20.
            const size_t i = size_t(y) * w + x, byte = size_t(y) * mbpr + x / 8;
            const int bit = 0x80 >> (x & 7);
            agree(std::memcmp(part + i * bpp, (inside ? whole : before) + i * bpp, bpp) == 0);
            agree(out_alpha[1][i] == (inside ? out_alpha[0] : target_alpha)[i]);
            // Masks are compared bit by bit because a window edge can fall in the middle of a
            // byte, whose bits then belong to both sides.
            agree((out_mask[1][byte] & bit) == ((inside ? out_mask[0] : target_mask)[byte] & bit));
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    fuzz::Bytes in{data, size};
    const uint8_t op = in.byte();
    // the displacement passes came later: the top bytes, so that the older seeds keep their operation
    if (op >= 240)
        displacement(in);
    else if (op % 3 == 0)
        dissolve(in);
    else if (op % 3 == 1)
        strips(in, true);
    else
        strips(in, false);
    // The switch is global and a displacement pass may leave it off, so it is turned on again
    // before the next input runs in this process.
    gfx_set_fast_paths(true);
    return 0;
}
