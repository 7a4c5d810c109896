// Pixel kernels at 1920 x 1080 against pixman on the same buffers: blending through an 8-bit alpha
// plane (pixman: OVER through an a8 mask), fills, ARGB stores and exports (pixman: SRC conversions)
// and a linear gradient. Argument 0 runs the generic loops, 1 the fast paths.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gfx/gradient.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"

#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

// W is also the row length of each plane in pixels: rows carry no padding, so pixel (x, y) sits at
// index y * W + x. The 8-bit alpha plane can go to pixman with a stride of W bytes because 1920 is
// a multiple of 4, which pixman requires of a stride.
constexpr int W = 1920, H = 1080;

// The planes shared by the benchmarks below. The destination is never reset, so a benchmark starts
// with whatever the one before it left there.
struct Frame {
    std::vector<uint32_t> src, dst;
    std::vector<uint8_t> alpha;
    Frame() : src(size_t(W) * H), dst(size_t(W) * H), alpha(size_t(W) * H) {
        // The fixed seed gives the same pixels in each run, so timings from different runs cover
        // the same data.
        std::mt19937 rng(1);
        for (auto &p : src)
            p = rng();
        for (auto &p : dst)
            p = rng();
        // an image's alpha: mostly opaque or clear with soft edges between
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Diagonal stripes that repeat every 64 pixels: bands 0 to 23 are opaque, 24 to 39
                // ramp from 0 to 240 in steps of 16, and 40 to 63 are clear. Pixel (100, 50) has
                // band 150 % 64 = 22 and alpha 255; band 30 gives 6 * 16 = 96.
                const int band = (x + y) % 64;
                alpha[size_t(y) * W + x] = band < 24 ? 255 : band < 40 ? uint8_t((band - 24) * 16) : 0;
            }
    }
};

// The frame is built on the first call. Each benchmark makes that call ahead of its timed loop, so
// the filling is not measured.
Frame &frame() {
    static Frame f;
    return f;
}

// Needs a benchmark registered with an Arg, since it reads range(0). The switch outlives the
// benchmark, so each one that uses our kernels sets it again. The label is read after the switch
// so that it names the level now in force.
void set_path(benchmark::State &state) {
    gfx_set_fast_paths(state.range(0) != 0);
    state.SetLabel(gfx_fast_path_level());
}

void BM_BlendThroughAlpha(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    // Initialised by position, so a change to the order of the fields in qmAlphaBlit has to be
    // carried over here.
    qmAlphaBlit b = {f.src.data(),  0, 0, 0, 0, W, f.dst.data(), 0, 0, W, W, H, f.alpha.data(), nullptr, W, 0,
                     PIXFMT_ARGB32, 0};
    for (auto _ : state) {
        alpha_blend_pixels32(&b);
        // Makes the compiler assume that memory has been observed, so the stores of a pass cannot
        // be dropped as unused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BlendThroughAlpha)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Fill32(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    for (auto _ : state) {
        // The same colour, stride and rectangle as BM_PixmanFill, which keeps the two timings
        // comparable.
        fill_pixels32(f.dst.data(), W, 0, 0, W, H, 0x00123456);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Fill32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ArgbStoreBGRA(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    qmArgbStore st = {f.src.data(), f.dst.data(), 0, 0, 0, 0, W, H, W, W, PIXFMT_BGRA32};
    for (auto _ : state) {
        argb_store_pixels32(&st);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ArgbStoreBGRA)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExportBGRA(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    const qmRect4 r = {0, 0, W, H};
    for (auto _ : state) {
        argb_export_pixels(f.src.data(), f.dst.data(), &r, W, 4, PIXFMT_BGRA32);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExportBGRA)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LinearGradient(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    // Zeroes the fields that are not set below. The job keeps a pointer to g, so g has to live
    // until the loop is done.
    qmgradientinfo g = {};
    g.style = GRADIENT_LINEAR;
    g.start_color = 0x102030;
    g.end_color = 0xF0E0D0;
    g.angle = 90;
    qmGradientJob job = {f.dst.data(), 4, PIXFMT_ARGB32, 0, 0, W, H, W, &g};
    for (auto _ : state) {
        make_gradient(&job);
        benchmark::ClobberMemory();
    }
}
// Registered with argument 1 only, so the generic loops are not timed for gradients.
BENCHMARK(BM_LinearGradient)->Arg(1)->Unit(benchmark::kMicrosecond);

// A diagonal: every pixel pays its own position and colour.
void BM_LinearGradientDiagonal(benchmark::State &state) {
    set_path(state);
    Frame &f = frame();
    qmgradientinfo g = {};
    g.style = GRADIENT_LINEAR;
    g.start_color = 0x102030;
    g.end_color = 0xF0E0D0;
    g.angle = 45;
    qmGradientJob job = {f.dst.data(), 4, PIXFMT_ARGB32, 0, 0, W, H, W, &g};
    for (auto _ : state) {
        make_gradient(&job);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LinearGradientDiagonal)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef QM_HAVE_PIXMAN

// The image borrows the buffer: pixman neither copies nor frees caller-supplied bits, so unref
// releases just the image object and the frame stays intact. The stride is in bytes, and the cast
// only satisfies the parameter type, as the a8 plane comes through here too.
pixman_image_t *wrap(pixman_format_code_t format, void *bits, int stride_bytes) {
    return pixman_image_create_bits(format, W, H, static_cast<uint32_t *>(bits), stride_bytes);
}

void BM_PixmanOverA8(benchmark::State &state) {
    Frame &f = frame();
    // The x8 format makes pixman ignore the random top byte and take the source as opaque, so the
    // mask alone sets the weights. A mask value of 96 gives 96/255 of the source, about 38 %, plus
    // the rest of the destination.
    pixman_image_t *src = wrap(PIXMAN_x8r8g8b8, f.src.data(), W * 4);
    pixman_image_t *mask = wrap(PIXMAN_a8, f.alpha.data(), W);
    pixman_image_t *dst = wrap(PIXMAN_x8r8g8b8, f.dst.data(), W * 4);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, src, mask, dst, 0, 0, 0, 0, 0, 0, W, H);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(src);
    pixman_image_unref(mask);
    pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanOverA8)->Unit(benchmark::kMicrosecond);

void BM_PixmanFill(benchmark::State &state) {
    Frame &f = frame();
    for (auto _ : state) {
        // pixman_fill counts its stride in 32-bit words, hence W here and not the W * 4 that wrap
        // takes.
        pixman_fill(f.dst.data(), W, 32, 0, 0, W, H, 0x00123456);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PixmanFill)->Unit(benchmark::kMicrosecond);

void BM_PixmanSrcToBGRX(benchmark::State &state) {
    Frame &f = frame();
    pixman_image_t *src = wrap(PIXMAN_a8r8g8b8, f.src.data(), W * 4);
    // pixman names channels from the highest bits down, so this conversion reverses the colour
    // bytes: 0xFF112233 is stored with 0x332211 in its upper three bytes, and the lowest byte is
    // padding.
    pixman_image_t *dst = wrap(PIXMAN_b8g8r8x8, f.dst.data(), W * 4);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, W, H);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanSrcToBGRX)->Unit(benchmark::kMicrosecond);

void BM_PixmanSrcFromBGRA(benchmark::State &state) {
    Frame &f = frame();
    // The opposite direction, with alpha kept: 0x332211FF read as b8g8r8a8 becomes 0xFF112233.
    pixman_image_t *src = wrap(PIXMAN_b8g8r8a8, f.src.data(), W * 4);
    pixman_image_t *dst = wrap(PIXMAN_a8r8g8b8, f.dst.data(), W * 4);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, W, H);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanSrcFromBGRA)->Unit(benchmark::kMicrosecond);

void BM_PixmanLinearGradient(benchmark::State &state) {
    Frame &f = frame();
    // Points are 16.16 fixed point, so W becomes 1920 * 65536 = 125829120. Both points have y = 0,
    // so the colour changes along x only.
    pixman_point_fixed_t p1 = {pixman_int_to_fixed(0), 0}, p2 = {pixman_int_to_fixed(W), 0};
    // Channels are 16 bits wide. Repeating the byte, 0x10 to 0x1010, maps 0..255 exactly onto
    // 0..65535, so these are the end colours 0x102030 and 0xF0E0D0 of our own gradient.
    pixman_gradient_stop_t stops[2] = {{0, {0x1010, 0x2020, 0x3030, 0xFFFF}},
                                       {pixman_fixed_1, {0xF0F0, 0xE0E0, 0xD0D0, 0xFFFF}}};
    pixman_image_t *grad = pixman_image_create_linear_gradient(&p1, &p2, stops, 2);
    pixman_image_t *dst = wrap(PIXMAN_x8r8g8b8, f.dst.data(), W * 4);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, grad, nullptr, dst, 0, 0, 0, 0, 0, 0, W, H);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(grad);
    pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanLinearGradient)->Unit(benchmark::kMicrosecond);

void BM_PixmanLinearGradientDiagonal(benchmark::State &state) {
    Frame &f = frame();
    // The line runs from corner to corner, and a pixel's position on it is (x * W + y * H) / (W *
    // W + H * H). The top right corner, x = 1920 and y = 0, comes to about 0.76.
    pixman_point_fixed_t p1 = {0, 0}, p2 = {pixman_int_to_fixed(W), pixman_int_to_fixed(H)};
    pixman_gradient_stop_t stops[2] = {{0, {0x1010, 0x2020, 0x3030, 0xFFFF}},
                                       {pixman_fixed_1, {0xF0F0, 0xE0E0, 0xD0D0, 0xFFFF}}};
    pixman_image_t *grad = pixman_image_create_linear_gradient(&p1, &p2, stops, 2);
    pixman_image_t *dst = wrap(PIXMAN_x8r8g8b8, f.dst.data(), W * 4);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, grad, nullptr, dst, 0, 0, 0, 0, 0, 0, W, H);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(grad);
    pixman_image_unref(dst);
}
BENCHMARK(BM_PixmanLinearGradientDiagonal)->Unit(benchmark::kMicrosecond);

#endif

} // namespace
