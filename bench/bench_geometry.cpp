// Scaling, rotation and lines: scale_image nearest and bilinear from 640 x 480 up to 1920 x 1080 and
// down to 320 x 240, against pixman (SRC through a scale transform with the same filter, also paired
// with it in one benchmark) and SDL's software scalers on the same buffers; transform_image at 30 degrees and
// quarter turns against pixman's rotation (bilinear at 30 degrees also paired with it in one benchmark,
// "x_peer" the ratio); 10,000 random lines.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "gfx/pen.h"
#include "gfx/scale.h"
#include "peer_pair.h"
#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif
#ifdef QM_HAVE_SDL2
#include <SDL.h>
#endif

namespace {

constexpr int SW = 640, SH = 480;
const int sizes[2][2] = {{1920, 1080}, {320, 240}};

struct Buffers {
    std::vector<uint32_t> src, dst;
    std::vector<int64_t> xt, yt;
    Buffers() : src(size_t(SW) * SH), dst(size_t(1920) * 1080), xt(1921), yt(1081) {
        std::mt19937 rng(1);
        for (auto &p : src)
            p = rng() | 0xFF000000u;
    }
};
Buffers &buf() {
    static Buffers b;
    return b;
}

// The shared picture scaled into the shared target: range(0) 0 up, 1 down; range(1) smooth.
qmScaleJob scale_job(const benchmark::State &st) {
    Buffers &b = buf();
    const int dw = sizes[st.range(0)][0], dh = sizes[st.range(0)][1];
    qmScaleJob j = {};
    j.src = b.src.data(), j.dst = b.dst.data(), j.src_width = SW, j.src_height = SH, j.dst_width = dw;
    j.dst_height = dh, j.src_ppr = SW, j.dst_ppr = dw, j.format = 10, j.bytes_per_pixel = 4;
    j.smooth = int(st.range(1)), j.xtab = b.xt.data(), j.ytab = b.yt.data();
    return j;
}

void BM_ScaleImage(benchmark::State &st) {
    const qmScaleJob j = scale_job(st);
    for (auto _ : st) {
        scale_image(&j);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScaleImage)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

const double deg30 = 30 * M_PI / 180;

// The box of a 640 x 480 picture turned by 30 degrees, drawn into the shared target.
struct Turn30 {
    double m[6];
    int dw, dh;
    qmTransformJob j = {};
    explicit Turn30(int smooth) {
        Buffers &b = buf();
        const double c = std::cos(deg30), s = std::sin(deg30);
        m[0] = c, m[1] = -s, m[2] = s, m[3] = c, m[4] = 0, m[5] = SW * s;
        dw = int(std::ceil(SW * c + SH * s - 0.5)), dh = int(std::ceil(SW * s + SH * c - 0.5));
        j.src = b.src.data(), j.dst = b.dst.data(), j.src_width = SW, j.src_height = SH, j.src_ppr = SW;
        j.dst_width = dw, j.dst_height = dh, j.dst_ppr = dw, j.matrix = m, j.smooth = smooth;
        j.format = 10, j.bytes_per_pixel = 4;
    }
};

void BM_TransformImage30(benchmark::State &st) {
    const Turn30 t(int(st.range(0)));
    const qmTransformJob &j = t.j;
    for (auto _ : st) {
        transform_image(&j);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TransformImage30)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_QuarterTurn(benchmark::State &st) {
    Buffers &b = buf();
    qmTransformJob j = {};
    j.src = b.src.data(), j.dst = b.dst.data(), j.src_width = SW, j.src_height = SH, j.src_ppr = SW;
    j.dst_width = SH, j.dst_height = SW, j.dst_ppr = SH, j.turn = 1, j.bytes_per_pixel = 4, j.format = 10;
    for (auto _ : st) {
        quarter_turn_image(&j);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QuarterTurn)->Unit(benchmark::kMicrosecond);

void BM_RandomLines(benchmark::State &st) {
    Buffers &b = buf();
    std::mt19937 rng(3);
    std::vector<int> ends(40000);
    for (size_t i = 0; i < ends.size(); i += 2)
        ends[i] = int(rng() % 1920), ends[i + 1] = int(rng() % 1080);
    qmPen p = {};
    p.dst = b.dst.data(), p.dst_ppr = 1920, p.bytes_per_pixel = 4, p.format = 10, p.colour = 0xFF8040;
    p.level = 255, p.opacity = 255, p.thickness = int(st.range(0)), p.dst_width = 1920, p.dst_height = 1080;
    for (auto _ : st) {
        for (size_t i = 0; i < ends.size(); i += 4)
            pen_line_thick(&p, ends[i], ends[i + 1], ends[i + 2], ends[i + 3]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RandomLines)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_PIXMAN
pixman_image_t *wrap(void *bits, int w, int h) {
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, static_cast<uint32_t *>(bits), w * 4);
}

// pixman's source and target for the scaling that scale_job describes, into target (the shared buffer
// when null).
struct PixmanScale {
    pixman_image_t *src, *dst;
    int dw, dh;
    explicit PixmanScale(const benchmark::State &st, uint32_t *target = nullptr)
        : dw(sizes[st.range(0)][0]), dh(sizes[st.range(0)][1]) {
        Buffers &b = buf();
        src = wrap(b.src.data(), SW, SH), dst = wrap(target ? target : b.dst.data(), dw, dh);
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(double(SW) / dw),
                                    pixman_double_to_fixed(double(SH) / dh));
        pixman_image_set_transform(src, &t);
        pixman_image_set_filter(src, st.range(1) ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr,
                                0);
        pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    }
    ~PixmanScale() {
        pixman_image_unref(src);
        pixman_image_unref(dst);
    }
    void run() const {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, dw, dh);
        benchmark::ClobberMemory();
    }
};

void BM_PixmanScale(benchmark::State &st) {
    const PixmanScale p(st);
    for (auto _ : st)
        p.run();
}
BENCHMARK(BM_PixmanScale)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// scale_image and pixman scaling the same picture, each into its own target, timed in turn.
void BM_ScaleVsPixman(benchmark::State &st) {
    const qmScaleJob j = scale_job(st);
    std::vector<uint32_t> theirs(size_t(j.dst_width) * j.dst_height);
    const PixmanScale p(st, theirs.data());
    bench_pair::run(
        st,
        [&] {
            scale_image(&j);
            benchmark::ClobberMemory();
        },
        [&] { p.run(); });
}
BENCHMARK(BM_ScaleVsPixman)->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Unit(benchmark::kMicrosecond);

// pixman's source and target for a turn by angle into dw x dh pixels at target (the shared buffer
// when null).
struct PixmanTurn {
    pixman_image_t *src, *dst;
    PixmanTurn(double angle, int dw, int dh, int filter, uint32_t *target = nullptr) {
        Buffers &b = buf();
        src = wrap(b.src.data(), SW, SH), dst = wrap(target ? target : b.dst.data(), dw, dh);
        // the source-to-target map of transform_image's box, inverted: pixman maps target to source
        const double c = std::cos(angle), s = std::sin(angle);
        pixman_transform_t t;
        pixman_f_transform_t inv;
        pixman_f_transform_t fwd = {{{c, s, 0}, {-s, c, SW * s}, {0, 0, 1}}};
        pixman_f_transform_invert(&inv, &fwd);
        pixman_transform_from_pixman_f_transform(&t, &inv);
        pixman_image_set_transform(src, &t);
        pixman_image_set_filter(src, filter ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
    }
    ~PixmanTurn() {
        pixman_image_unref(src);
        pixman_image_unref(dst);
    }
};

void pixman_rotate(benchmark::State &st, double angle, int dw, int dh, int filter) {
    PixmanTurn p(angle, dw, dh, filter);
    for (auto _ : st) {
        pixman_image_composite32(PIXMAN_OP_SRC, p.src, nullptr, p.dst, 0, 0, 0, 0, 0, 0, dw, dh);
        benchmark::ClobberMemory();
    }
}

void BM_PixmanRotate30(benchmark::State &st) {
    const double c = std::cos(deg30), s = std::sin(deg30);
    pixman_rotate(st, deg30, int(std::ceil(SW * c + SH * s - 0.5)), int(std::ceil(SW * s + SH * c - 0.5)),
                  int(st.range(0)));
}
BENCHMARK(BM_PixmanRotate30)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PixmanRotate90(benchmark::State &st) {
    pixman_rotate(st, M_PI / 2, SH, SW, 0);
}
BENCHMARK(BM_PixmanRotate90)->Unit(benchmark::kMicrosecond);

// transform_image and pixman turning the same picture by 30 degrees, each into its own target.
// range(0): smooth
void BM_Rotate30VsPixman(benchmark::State &st) {
    const Turn30 t(int(st.range(0)));
    const int dw = t.dw, dh = t.dh;
    std::vector<uint32_t> theirs(size_t(dw) * dh);
    PixmanTurn p(deg30, dw, dh, int(st.range(0)), theirs.data());
    bench_pair::run(
        st,
        [&] {
            transform_image(&t.j);
            benchmark::ClobberMemory();
        },
        [&] {
            pixman_image_composite32(PIXMAN_OP_SRC, p.src, nullptr, p.dst, 0, 0, 0, 0, 0, 0, dw, dh);
            benchmark::ClobberMemory();
        });
}
BENCHMARK(BM_Rotate30VsPixman)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

#ifdef QM_HAVE_SDL2
// range(0): up or down; range(1): 0 SDL_BlitScaled (nearest), 1 SDL_SoftStretchLinear
void BM_SdlScale(benchmark::State &st) {
    Buffers &b = buf();
    const int dw = sizes[st.range(0)][0], dh = sizes[st.range(0)][1];
    SDL_Surface *src =
        SDL_CreateRGBSurfaceWithFormatFrom(b.src.data(), SW, SH, 32, SW * 4, SDL_PIXELFORMAT_ARGB8888);
    SDL_Surface *dst =
        SDL_CreateRGBSurfaceWithFormatFrom(b.dst.data(), dw, dh, 32, dw * 4, SDL_PIXELFORMAT_ARGB8888);
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
    SDL_Rect dr = {0, 0, dw, dh};
    for (auto _ : st) {
        if (st.range(1))
            SDL_SoftStretchLinear(src, nullptr, dst, &dr);
        else
            SDL_BlitScaled(src, nullptr, dst, &dr);
        benchmark::ClobberMemory();
    }
    SDL_FreeSurface(src);
    SDL_FreeSurface(dst);
}
BENCHMARK(BM_SdlScale)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
#endif

} // namespace
