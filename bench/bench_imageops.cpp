// Image operations against the libraries that do the same work: the quantizer against what libjpeg-turbo's
// two-pass quantizer adds to its decoding, the blur against OpenCV's separable filter (also timed in turn
// with it in one benchmark), the YUV frames
// against swscale's point sampler, swirl, ripple and the nearest perspective against OpenCV's remap and
// warpPerspective; contrast, modulation and sharpening against OpenCV's HSV and HLS conversions with a
// table on the changed channels, and its 5 x 5 filter2D, timed in turn inside one benchmark ("x_peer").
// Each pair runs on the same picture in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>
extern "C" {
#include <libswscale/swscale.h>
}

#include "gfx/bitmap.h"
#include "gfx/fx_kernels.h"
#include "gfx/pixfmt.h"
#include "imageops/imageops.h"
#include "imageops/jpeg_oracle.h"
#include "peer_pair.h"

namespace {

// OpenCV works on this thread alone, so that the CPU times of each pair measure the same work.
const bool opencv_on_one_thread = [] {
    // Zero makes OpenCV run its parallel sections in sequence on the calling thread. As part of a
    // namespace-scope initialiser, this is done at start-up, ahead of the benchmark bodies.
    cv::setNumThreads(0);
    return true;
}();

// A smooth picture with noise, as 0xAARRGGBB words and as RGB bytes.
struct Photo {
    int w, h;
    std::vector<uint32_t> argb;
    std::vector<uint8_t> rgb;
    // Both arrays receive the same colours, so the quantizer working on words and the JPEG encoder
    // working on bytes start from one picture. The fixed generator seed repeats that picture in
    // every run.
    Photo(int W, int H) : w(W), h(H), argb(size_t(W) * H), rgb(size_t(W) * H * 3) {
        std::mt19937 rng(3);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Red stays within 28 to 251 by itself. The other two need the clamp: green can
                // reach 254 + 15 = 269 at the right edge, and blue runs from about -40 at the top
                // to 294 at the bottom.
                const int r = std::clamp(int(128 + 100 * std::sin(x * 0.01) + rng() % 24), 0, 255);
                const int g = std::clamp(int(x * 255 / W + rng() % 16), 0, 255);
                const int b = std::clamp(int(y * 255 / H + 40 * std::cos((x + y) * 0.02)), 0, 255);
                argb[size_t(y) * W + x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
                uint8_t *p = &rgb[(size_t(y) * W + x) * 3];
                p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b);
            }
    }
};

const Photo &photo1080() {
    static const Photo p(1920, 1080);
    return p;
}

// --- the quantizer: ours on the pixels, libjpeg's decode with and without its quantizer ---

void BM_Quantize1080p(benchmark::State &state) {
    const Photo &p = photo1080();
    std::vector<uint8_t> pens(size_t(p.w) * p.h);
    uint32_t palette[256];
    for (auto _ : state) {
        // The count is passed by address, so it is set again for each run; every run then asks for
        // the full 256 colours whatever the previous one left there.
        int count = 256;
        remap_to_palette(p.argb.data(), nullptr, -1, PIXFMT_ARGB32, 4, 0, 0, pens.data(), 0, 0, p.w, p.h, p.w,
                         p.w, palette, -1, nullptr, nullptr, &count, -1, 0, nullptr, -1);
        benchmark::DoNotOptimize(pens.data());
    }
    state.SetItemsProcessed(state.iterations() * p.w * p.h);
}
BENCHMARK(BM_Quantize1080p)->Unit(benchmark::kMillisecond);

void BM_LibjpegDecode1080p(benchmark::State &state) {
    // The picture is encoded once, outside the timed loop. Only decoding is measured, and the time
    // of argument 1 less that of argument 0 is the quantizer's share, the figure to hold against
    // BM_Quantize1080p.
    const std::vector<uint8_t> data = jpeg_oracle::encode(photo1080().rgb, 1920, 1080);
    std::vector<uint8_t> out;
    const bool quantize = state.range(0) != 0;
    for (auto _ : state) {
        jpeg_oracle::decode(data, quantize, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(quantize ? "two-pass quantized" : "plain");
}
BENCHMARK(BM_LibjpegDecode1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// --- blur, radius 5 at 1 MP ---

void BM_Blur1MP(benchmark::State &state) {
    const int W = 1000, H = 1000;
    std::vector<uint32_t> px(size_t(W) * H);
    std::mt19937 rng(1);
    for (auto &p : px)
        p = rng() & 0xFFFFFF;
    for (auto _ : state) {
        // The divisor is 3.0 because 5 / 3 in integers would give a sigma of 1 instead of about
        // 1.667. The job is given px alone and px is not refilled, so later runs work on what
        // earlier ones left.
        qmConvolveJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 4, nullptr, 0, 5, 5 / 3.0, CONVOLVE_BLUR};
        convolve_image(&j);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_Blur1MP)->Unit(benchmark::kMillisecond);

void BM_OpenCvSepFilter1MP(benchmark::State &state) {
    const int W = 1000, H = 1000;
    cv::Mat src(H, W, CV_8UC4), dst;
    cv::randu(src, 0, 255);
    // A radius of 5 means 2 * 5 + 1 = 11 taps. Size and sigma must follow the numbers in the blur
    // job, or the two benchmarks stop measuring the same filter.
    const cv::Mat k = cv::getGaussianKernel(11, 5 / 3.0, CV_64F);
    for (auto _ : state) {
        // The first -1 keeps the source's depth, and the point (-1, -1) anchors the kernel at its
        // centre. The same k serves rows and columns, and dst keeps its memory from one iteration
        // to the next.
        cv::sepFilter2D(src, dst, -1, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_OpenCvSepFilter1MP)->Unit(benchmark::kMillisecond);

// The same blur and OpenCV's separable filter on one picture, timed in turn ("x_peer" the ratio).
void BM_BlurVsOpenCv(benchmark::State &state) {
    const int W = 1000, H = 1000;
    std::vector<uint32_t> pic(size_t(W) * H), px(pic.size());
    std::mt19937 rng(1);
    for (auto &p : pic)
        p = rng() & 0xFFFFFF;
    // This header wraps the vector's memory without a copy, so pic must keep its size and outlive
    // src.
    const cv::Mat src(H, W, CV_8UC4, pic.data());
    cv::Mat dst;
    const cv::Mat k = cv::getGaussianKernel(11, 5 / 3.0, CV_64F);
    // The first lambda restores px from pic, because the blur overwrites its input. The peer reads
    // pic through src and writes to dst, so it needs no restoring and both sides see the same
    // pixels.
    bench_pair::run(
        state, [&] { std::copy(pic.begin(), pic.end(), px.begin()); },
        [&] {
            qmConvolveJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 4, nullptr, 0, 5, 5 / 3.0, CONVOLVE_BLUR};
            convolve_image(&j);
            benchmark::DoNotOptimize(px.data());
        },
        [&] {
            cv::sepFilter2D(src, dst, -1, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
            benchmark::DoNotOptimize(dst.data);
        });
    state.SetItemsProcessed(state.iterations() * W * H);
}
// With manual time the library reports only the durations handed to it for each iteration, so the
// timing has to come from bench_pair::run.
BENCHMARK(BM_BlurVsOpenCv)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- YUV 4:2:0 frames, 1920 x 1080 at its own size and to 1280 x 720 ---

struct Frame {
    // One full-size luma plane and two chroma planes of half the width and height. The pointers
    // refer to this object's own vectors, so a Frame is used where it was made and not copied. The
    // fixed seed gives both YUV benchmarks the same bytes.
    std::vector<uint8_t> y, u, v;
    const uint8_t *planes[3];
    int strides[3];
    Frame() : y(1920 * 1080), u(960 * 540), v(960 * 540) {
        std::mt19937 rng(2);
        for (auto *p : {&y, &u, &v})
            for (auto &s : *p)
                s = uint8_t(rng());
        planes[0] = y.data(), planes[1] = u.data(), planes[2] = v.data();
        strides[0] = 1920, strides[1] = strides[2] = 960;
    }
};

void BM_Yuv(benchmark::State &state) {
    Frame f;
    const int tw = int(state.range(0)), th = int(state.range(1));
    std::vector<uint32_t> out(size_t(tw) * th);
    for (auto _ : state) {
        qmYuvFrame q = {f.planes, f.strides, out.data(), 1920, 1080, tw, th, tw, PIXFMT_ARGB32, 4};
        // The width alone chooses the path: 1920 goes to the unscaled conversion and 1280 to the
        // scaling one. An argument pair with width 1920 therefore has to keep the height 1080.
        if (tw == 1920)
            yuv420_to_pixels(&q);
        else
            yuv420_scale_to_pixels(&q);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * tw * th);
}
BENCHMARK(BM_Yuv)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_SwsScalePoint(benchmark::State &state) {
    Frame f;
    const int tw = int(state.range(0)), th = int(state.range(1));
    std::vector<uint32_t> out(size_t(tw) * th);
    // BGRA in memory order is the 0xAARRGGBB word on a little-endian machine, matching the layout
    // our side writes. The context is built once, so its set-up stays out of the timing.
    SwsContext *sws = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_BGRA, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    uint8_t *dst[1] = {reinterpret_cast<uint8_t *>(out.data())};
    // swscale counts strides in bytes, 1280 * 4 = 5120 for the smaller target, while the job in
    // BM_Yuv takes the row length in pixels.
    const int dst_stride[1] = {tw * 4};
    for (auto _ : state) {
        sws_scale(sws, f.planes, f.strides, 0, 1080, dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations() * tw * th);
}
BENCHMARK(BM_SwsScalePoint)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// --- swirl, ripple and perspective at 640 x 480 ---

constexpr int GW = 640, GH = 480;

// Each call returns a separate copy of the same picture, since the seed is fixed. Callers may
// change theirs in place without affecting another benchmark. The top byte of each word is zero.
std::vector<uint32_t> picture() {
    std::vector<uint32_t> px(size_t(GW) * GH);
    std::mt19937 rng(4);
    for (auto &p : px)
        p = rng() & 0xFFFFFF;
    return px;
}

void BM_Swirl(benchmark::State &state) {
    std::vector<uint32_t> px = picture();
    std::vector<double> sine(QM_TRIG_STEPS), cosine(QM_TRIG_STEPS);
    // The empty braces zero the fields not named below. The job holds raw pointers into px and the
    // two tables, so these vectors must live as long as it is used.
    qmSwirlJob j = {};
    j.target = px.data(), j.target_ppr = GW, j.format = PIXFMT_ARGB32, j.width = GW, j.height = GH;
    j.sine = sine.data(), j.cosine = cosine.data();
    // Called once the job has its size and table pointers, and before the loop, so the timing
    // covers swirl_pixels32 alone.
    swirl_prepare(&j);
    for (auto _ : state) {
        swirl_pixels32(&j, 180);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetItemsProcessed(state.iterations() * GW * GH);
}
BENCHMARK(BM_Swirl)->Unit(benchmark::kMillisecond);

void BM_Ripple(benchmark::State &state) {
    std::vector<uint32_t> px = picture();
    std::vector<int> dist(size_t(GW) * GH);
    std::vector<double> sine(QM_TRIG_STEPS);
    qmRippleJob j = {};
    j.target = px.data(), j.target_ppr = GW, j.format = PIXFMT_ARGB32, j.width = GW, j.height = GH;
    j.distances = dist.data(), j.sine = sine.data(), j.wavelength = 32, j.amplitude = 4;
    // The centre is (320, 240) and the radius 320. The corners lie 400 pixels from the centre,
    // outside that radius.
    j.centre_x = GW / 2, j.centre_y = GH / 2, j.max_radius = GW / 2;
    ripple_prepare(&j);
    for (auto _ : state) {
        ripple_pixels32(&j, -1);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetItemsProcessed(state.iterations() * GW * GH);
}
BENCHMARK(BM_Ripple)->Unit(benchmark::kMillisecond);

void BM_OpenCvRemapNearest(benchmark::State &state) {
    cv::Mat src(GH, GW, CV_8UC4), dst, mx(GH, GW, CV_32FC1), my(GH, GW, CV_32FC1);
    cv::randu(src, 0, 255);
    // The maps mirror the picture from left to right: column 0 reads column 639, and rows stay
    // put. All coordinates are whole and inside the source, so the border mode is never called on.
    for (int y = 0; y < GH; y++)
        for (int x = 0; x < GW; x++)
            mx.at<float>(y, x) = float(GW - 1 - x), my.at<float>(y, x) = float(y);
    for (auto _ : state) {
        cv::remap(src, dst, mx, my, cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * GW * GH);
}
BENCHMARK(BM_OpenCvRemapNearest)->Unit(benchmark::kMillisecond);

// Four corner pairs, each as source x, y and then target x, y: (0, 0) goes to (10, 20), (640, 0)
// to (600, 5), (0, 480) to (30, 470) and (640, 480) to (620, 495). Both perspective benchmarks
// read this one list, which keeps their mappings equal.
const std::vector<double> &perspective_numbers() {
    static const std::vector<double> n = {0, 0,  10, 20,      GW, 0,  GW - 40, 5,
                                          0, GH, 30, GH - 10, GW, GH, GW - 20, GH + 15};
    return n;
}

void BM_PerspectiveNearest(benchmark::State &state) {
    std::vector<uint32_t> px = picture();
    qmDistortImage si = {GW, GH, 0, 0, px.data(), GW}, ri = {};
    std::vector<uint32_t> out;
    int64_t done = 0;
    for (auto _ : state) {
        qmDistortJob j = {};
        j.method = DISTORT_PERSPECTIVE, j.count = 16, j.numbers = perspective_numbers().data(),
        j.source = &si;
        j.result = &ri, j.bytes_per_pixel = 4, j.format = PIXFMT_ARGB32;
        // The result size is read from the job after this call, so the order matters: coefficients
        // first, then the buffer and ri, then the resampling, which reaches ri through j.result.
        // Resizing to an unchanged size allocates nothing after the first iteration.
        distortion_coefficients(&j);
        out.resize(size_t(j.result_width) * j.result_height);
        ri = {j.result_width, j.result_height, 0, 0, out.data(), j.result_width};
        distortion_resample(&j);
        // The pixels are added up from the size the job reports, as that size is computed and not
        // a constant here.
        done += int64_t(j.result_width) * j.result_height;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(done);
}
BENCHMARK(BM_PerspectiveNearest)->Unit(benchmark::kMillisecond);

void BM_OpenCvWarpPerspectiveNearest(benchmark::State &state) {
    cv::Mat src(GH, GW, CV_8UC4), dst;
    cv::randu(src, 0, 255);
    const auto &n = perspective_numbers();
    std::vector<cv::Point2f> from, to;
    for (int g = 0; g < 4; g++)
        from.emplace_back(float(n[4 * g]), float(n[4 * g + 1])),
            to.emplace_back(float(n[4 * g + 2]), float(n[4 * g + 3]));
    // The matrix is computed once outside the loop, whereas BM_PerspectiveNearest works out its
    // coefficients in every iteration.
    const cv::Mat m = cv::getPerspectiveTransform(from, to);
    for (auto _ : state) {
        // The target is fixed at 676 x 516, large enough for the lowest mapped corner at y = 495.
        // The item count below uses the same two sums and must change with them.
        cv::warpPerspective(src, dst, m, cv::Size(GW + 36, GH + 36), cv::INTER_NEAREST);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * (GW + 36) * (GH + 36));
}
BENCHMARK(BM_OpenCvWarpPerspectiveNearest)->Unit(benchmark::kMillisecond);

// --- the rest, in ns per pixel ---

void BM_Effect(benchmark::State &state) {
    const int W = 640, H = 480;
    std::vector<uint32_t> px = picture();
    const int which = int(state.range(0));
    // The names are indexed by the same argument as the switch, so their order must follow the
    // cases; argument 5 takes the default branch. The effects get px without a refill, so repeated
    // runs build on earlier results.
    static const char *names[] = {"sepia", "modulate", "contrast", "oilpaint r2", "sharpen r2", "dither 16"};
    std::vector<uint8_t> pens(size_t(W) * H);
    uint32_t palette[256];
    for (auto _ : state) {
        switch (which) {
        case 0: sepia_pixels32(px.data(), W, H, W, PIXFMT_ARGB32, 204); break;
        case 1: {
            qmModulateJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 110, 90, 130};
            modulate_pixels32(&j);
            break;
        }
        case 2: contrast_pixels32(px.data(), W, H, W, PIXFMT_ARGB32, 1); break;
        case 3: {
            qmOilPaintJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 0, 2};
            oil_paint_pixels32(&j);
            break;
        }
        case 4: {
            qmConvolveJob j = {px.data(), W, H, W, PIXFMT_ARGB32, 4, nullptr, 0, 2, 1, CONVOLVE_SHARPEN};
            convolve_image(&j);
            break;
        }
        default: {
            int count = 16;
            remap_to_palette(px.data(), nullptr, -1, PIXFMT_ARGB32, 4, 0, 0, pens.data(), 0, 0, W, H, W, W,
                             palette, -1, nullptr, nullptr, &count, -1, REMAP_DITHER, nullptr, -1);
        }
        }
        benchmark::DoNotOptimize(px.data());
    }
    state.SetLabel(names[which]);
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_Effect)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// ContrastBrush's loop: contrast_bitmap on a 640 x 480 bitmap with a repeat count (the argument), the
// picture made afresh before each run. A million passes asked end where the curve saturates.
void BM_ContrastRepeats(benchmark::State &state) {
    const int W = 640, H = 480, times = int(state.range(0));
    const std::vector<uint32_t> px = picture();
    qmBitmap *bm = alloc_bitmap(W, H, 0, nullptr);
    for (auto _ : state) {
        // Refilling the bitmap is kept out of the measured time. Without the refill, each
        // iteration would start from a picture whose contrast was already raised.
        state.PauseTiming();
        qmBitmapLock l;
        if (!lock_bitmap(bm, 0, &l)) state.SkipWithError("lock");
        // Copied row by row because the bitmap's rows may be longer than the picture's 640 pixels;
        // the target offset uses pixels_per_row and the source offset W.
        for (int y = 0; y < H; y++)
            std::copy_n(px.data() + size_t(y) * W, W,
                        static_cast<uint32_t *>(l.base) + size_t(y) * l.pixels_per_row);
        unlock_bitmap(&l);
        state.ResumeTiming();
        if (contrast_bitmap(bm, W, H, 1, times, nullptr)) state.SkipWithError("contrast");
    }
    free_bitmap(bm);
    state.SetLabel(std::to_string(times) + " passes asked");
}
BENCHMARK(BM_ContrastRepeats)->Arg(1)->Arg(100)->Arg(1000000)->Unit(benchmark::kMillisecond);

// --- colour effects and sharpening paired with OpenCV, 640 x 480, in place from the same picture ---

// The contrast curve of one HSV value step (direction +1), as the OpenCV peer's table on V.
cv::Mat contrast_table() {
    cv::Mat lut(1, 256, CV_8UC3);
    for (int i = 0; i < 256; i++) {
        const double V = i / 255.0;
        // Moves V halfway towards a sine curve that darkens values below the middle and lightens
        // those above. For i = 64, V is 0.251, the curve gives 0.148 and v becomes 0.199, stored
        // as 50 after truncation. The ends 0 and 255 map to themselves, and hue and saturation
        // pass through unchanged.
        double v = V + 0.5 * ((std::sin((V - 0.5) * M_PI) + 1) * 0.5 - V);
        v = std::clamp(v, 0.0, 1.0);
        lut.at<cv::Vec3b>(0, i) = cv::Vec3b(uint8_t(i), uint8_t(i), uint8_t(std::min(255.0, v * 255)));
    }
    return lut;
}

// Hue turned by (hue% - 100) / 2 of a circle, lightness and saturation scaled, on OpenCV's HLS bytes.
cv::Mat modulate_table(int brightness, int saturation, int hue) {
    cv::Mat lut(1, 256, CV_8UC3);
    // A full circle is 256 steps, matching OpenCV's _FULL hue bytes. Hue 130 gives 0.3 * 0.5 * 256
    // = 38.4, rounded to 38, and 100 gives no turn. The mask below wraps the sum: 240 + 38 = 278
    // becomes 22.
    const int turn = int(std::lround((hue * 0.01 - 1) * 0.5 * 256));
    // The channels stand in OpenCV's order of hue, lightness, saturation. Hue wraps round, while
    // the other two stop at 255: with brightness 110, lightness 240 would be 264 and is stored as
    // 255.
    for (int i = 0; i < 256; i++)
        lut.at<cv::Vec3b>(0, i) =
            cv::Vec3b(uint8_t((i + turn) & 255), cv::saturate_cast<uint8_t>(i * brightness / 100),
                      cv::saturate_cast<uint8_t>(i * saturation / 100));
    return lut;
}

// The sharpen weights of radius 2, sigma 1, as convolve_image makes them.
cv::Mat sharpen_kernel() {
    cv::Mat k(5, 5, CV_32F);
    double w[5][5], sum = 0;
    for (int v = -2; v <= 2; v++)
        for (int u = -2; u <= 2; u++)
            sum += (w[v + 2][u + 2] = -std::exp(-double(u * u + v * v) / 2) / 6.283185307179586);
    // The sum still includes the old centre weight. It is about -0.982 here, so the new centre is
    // about 1.964, positive against its negative neighbours.
    w[2][2] = -2 * sum;
    // Added up afresh after the centre was replaced, giving about 1.141. Dividing by it makes the
    // weights sum to 1, so flat areas keep their value; the centre ends near 1.72.
    double total = 0;
    for (auto &r : w)
        for (double x : r)
            total += x;
    for (int v = 0; v < 5; v++)
        for (int u = 0; u < 5; u++)
            k.at<float>(v, u) = float(w[v][u] / total);
    return k;
}

// range(0): 0 contrast, 1 modulate (110, 90, 130), 2 sharpen radius 2
void BM_EffectVsOpenCv(benchmark::State &state) {
    const std::vector<uint32_t> pic = picture();
    std::vector<uint32_t> px(pic.size());
    const int which = int(state.range(0));
    // OpenCV takes a non-const pointer even for a wrapped input. The cast holds because the peer
    // only reads src.
    const cv::Mat src(GH, GW, CV_8UC4, const_cast<uint32_t *>(pic.data()));
    cv::Mat dst, tmp;
    // Tables and kernel are made once, outside the paired runs. The three modulate arguments must
    // equal those in the job inside ours.
    const cv::Mat ctab = contrast_table(), mtab = modulate_table(110, 90, 130), sk = sharpen_kernel();
    auto ours = [&] {
        if (which == 0) {
            contrast_pixels32(px.data(), GW, GH, GW, PIXFMT_ARGB32, 1);
        } else if (which == 1) {
            qmModulateJob j = {px.data(), GW, GH, GW, PIXFMT_ARGB32, 110, 90, 130};
            modulate_pixels32(&j);
        } else {
            qmConvolveJob j = {px.data(), GW, GH, GW, PIXFMT_ARGB32, 4, nullptr, 0, 2, 1, CONVOLVE_SHARPEN};
            convolve_image(&j);
        }
        benchmark::DoNotOptimize(px.data());
    };
    auto peer = [&] {
        if (which == 0) {
            // The conversion takes the four-byte pixels as B, G, R plus a fourth channel it drops,
            // so tmp has three channels, as the table requires. The final 4 in the way back asks
            // for a four-channel result, with the fourth filled as opaque.
            cv::cvtColor(src, tmp, cv::COLOR_BGR2HSV_FULL);
            cv::LUT(tmp, ctab, tmp);
            cv::cvtColor(tmp, dst, cv::COLOR_HSV2BGR_FULL, 4);
        } else if (which == 1) {
            cv::cvtColor(src, tmp, cv::COLOR_BGR2HLS_FULL);
            cv::LUT(tmp, mtab, tmp);
            cv::cvtColor(tmp, dst, cv::COLOR_HLS2BGR_FULL, 4);
        } else {
            // filter2D does not flip its kernel, which makes no difference here because the
            // sharpen weights are symmetric.
            cv::filter2D(src, dst, -1, sk, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        }
        benchmark::DoNotOptimize(dst.data);
    };
    bench_pair::run(
        state, [&] { std::copy(pic.begin(), pic.end(), px.begin()); }, ours, peer);
    static const char *names[] = {"contrast", "modulate", "sharpen r2"};
    state.SetLabel(names[which]);
    state.SetItemsProcessed(state.iterations() * GW * GH);
}
BENCHMARK(BM_EffectVsOpenCv)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
