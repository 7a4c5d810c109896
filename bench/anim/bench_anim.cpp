// The anim benchmarks, in process on a 1280 x 720 display under SDL's offscreen driver:
// - LoadAnim of a 640 x 480, 100-frame GIF with transparency and disposals, against FFmpeg's
//   libavcodec decoding the same file to composed frames;
// - a disk anim (OpenAnim) read in order, frame by frame, against the per-frame cost of decoding the
//   frames into memory (LoadAnim's time over the frame count) and the bare decoder's;
// - PlayAnim of a 128 x 128 anim at FASTSPEED with layers and the vertical-blank wait off, against
//   redrawing and refreshing the whole display each frame.
// Frame rates are reported as "frames/s" counters; the GIF files go to QM_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anim/gif_lzw.h"
#include "anims/anim.h"
#include "display/builtin.h"
#include "display/display.h"
#include "display/display_size.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "media/anim/anim_decoder.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

namespace {

constexpr int DW = 1280, DH = 720;

std::string write_file(const char *name, const animbench::Bytes &bytes) {
    const char *dir = std::getenv("QM_BENCH_DIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

// The engine with the brush and anim libraries, and an open 1280 x 720 display with layers off.
struct Setup {
    qmVmState *L = nullptr;
    displayarrayinfo *d = nullptr;
    qmBGPic *pic = nullptr;
    std::string big, small;
    bool ok = false;
    Setup() {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        big = write_file("qm_bench_anim_640.gif", animbench::bench_gif(640, 480, 100));
        small = write_file("qm_bench_anim_128.gif", animbench::bench_gif(128, 128, 50));
        errors_init();
        runtime_attrs.quiet = 1;
        layers_install_display_content(); // the display module installs the composition
        if (qmos_platform_init() || qmos_start_application(nullptr) || display_module_init()) return;
        qmidinfo pid{901, nullptr};
        if (bgpic_create_filled(&pid, DW, DH, 0x203040, nullptr, 0, -1, nullptr, 0, &pic)) return;
        if (display_new(qmidinfo{0, nullptr}, &d)) return;
        d->width = DW, d->height = DH;
        if (qmos_new_display_data(nullptr, d)) return;
        d->bgpic = pic;
        d->out_kind = OUTPUT_DISPLAY;
        if (display_make_buffers(nullptr, d) || qmos_open_window(d, 1, nullptr, nullptr)) return;
        d->open = 1;
        d->layers_on = 0;
        current_display = d;
        set_vwait_disabled(1);
        draw_options_module_init();
        if (asyncdraw_module_init()) return;
        L = vm_open();
        int rc = 0;
        vm_run_protected(
            L,
            [](qmVmState *S, void *u) {
                int &r = *static_cast<int *>(u);
                r = open_brush_library(S) || open_anim_library(S);
            },
            &rc);
        ok = rc == 0;
    }
    // name(numbers...) or name(id, file) as a protected call; 0 when it succeeded.
    int call(const char *name, std::initializer_list<double> numbers) {
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (double n : numbers)
            vm_push_number(L, n);
        const int rc = vm_protected_call(L, int(numbers.size()), 0, 0);
        vm_set_top(L, 0);
        return rc;
    }
    int load(const char *name, int id, const std::string &file) {
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, id);
        vm_push_string(L, file.c_str());
        const int rc = vm_protected_call(L, 2, 0, 0);
        vm_set_top(L, 0);
        return rc;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The frames shown or decoded per second, n in each iteration.
void count_frames(benchmark::State &state, double n) {
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate);
}

qmAnim *anim_of(int id) {
    qmAnim *a = nullptr;
    const qmidinfo i = {id, nullptr};
    find_anim(nullptr, &i, &a, 0);
    return a;
}

void BM_LoadAnimGif640x480x100(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no display");
    for (auto _ : state) {
        if (s.load("loadanim", 1, s.big)) return state.SkipWithError("LoadAnim failed");
        if (s.call("freeanim", {1})) return state.SkipWithError("FreeAnim failed");
    }
    count_frames(state, 100);
}

// The floor under LoadAnim on this machine: the same 100 frames' bitmaps allocated, written once and
// freed, which is the first touch of every page an in-memory anim keeps.
void BM_FreshBitmapsFor100Frames(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no display");
    std::vector<qmBitmap *> frames(100);
    for (auto _ : state) {
        for (qmBitmap *&f : frames) {
            f = alloc_bitmap(640, 480, 0, nullptr);
            fill_bitmap_rect(f, 0, 0, 640, 480, 0x123456);
        }
        for (qmBitmap *f : frames)
            free_bitmap(f);
    }
}

// libavformat's GIF demuxer and libavcodec's GIF decoder, which composes each frame on its canvas;
// with keep set, each composed frame is copied into a buffer of its own and all are freed at the end,
// as a caller that keeps the frames (as LoadAnim does) must.
void avcodec_gif(benchmark::State &state, bool keep) {
    Setup &s = setup();
    std::vector<std::vector<uint8_t> *> kept;
    for (auto _ : state) {
        AVFormatContext *fmt = nullptr;
        if (avformat_open_input(&fmt, s.big.c_str(), nullptr, nullptr) < 0)
            return state.SkipWithError("avformat_open_input");
        avformat_find_stream_info(fmt, nullptr);
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        int frames = 0;
        while (av_read_frame(fmt, pkt) >= 0) {
            if (avcodec_send_packet(ctx, pkt) >= 0)
                while (avcodec_receive_frame(ctx, frame) >= 0) {
                    frames++;
                    if (!keep) continue;
                    const size_t row = size_t(frame->width) * 4;
                    auto *copy = new std::vector<uint8_t>(row * size_t(frame->height));
                    for (int y = 0; y < frame->height; y++)
                        std::memcpy(copy->data() + row * size_t(y), frame->data[0] + frame->linesize[0] * y,
                                    row);
                    kept.push_back(copy);
                }
            av_packet_unref(pkt);
        }
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) >= 0)
            frames++;
        benchmark::DoNotOptimize(frames);
        if (frames != 100) state.SkipWithError("avcodec frame count");
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        for (std::vector<uint8_t> *k : kept)
            delete k;
        kept.clear();
    }
    count_frames(state, 100);
}
void BM_AvcodecGif640x480x100(benchmark::State &state) {
    avcodec_gif(state, false);
}
void BM_AvcodecGif640x480x100KeepingFrames(benchmark::State &state) {
    avcodec_gif(state, true);
}

// The bare decoder: every frame of the file decoded in order to ARGB words.
void BM_DecoderInOrder(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        animhandleinfo *h = nullptr;
        int w, hh, n, alpha, vector;
        void *origin;
        if (anim_decoder_open(s.big.c_str(), nullptr, nullptr, 0, 0, 0, &h, &w, &hh, &n, &alpha, &vector,
                              &origin))
            return state.SkipWithError("anim_decoder_open");
        for (int i = 0; i < n; i++) {
            uint32_t *pal = nullptr;
            int depth, pen;
            void *px = anim_decoder_load_frame(h, i, 0, &pal, &depth, &pen, nullptr);
            if (!px) return state.SkipWithError("frame");
            anim_decoder_free_frame(h, px);
        }
        anim_decoder_release(h);
    }
    count_frames(state, 100);
}

// A disk anim's frames fetched in order as playback fetches them.
void BM_DiskAnimInOrder(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no display");
    if (s.load("openanim", 2, s.big)) return state.SkipWithError("OpenAnim failed");
    qmAnim *a = anim_of(2);
    for (auto _ : state) {
        for (int i = 0; i < a->frame_count; i++) {
            qmFrameImages im;
            if (anim_frame_images(s.L, a, i, 0, 0, 0, &im)) return state.SkipWithError("frame");
            frame_images_free(&im);
        }
    }
    s.call("freeanim", {2});
    count_frames(state, 100);
}

// PlayAnim(1, x, y, FASTSPEED, times) of the 50-frame 128 x 128 anim.
void BM_PlayAnim128OnA1280x720Display(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no display");
    if (s.load("loadanim", 3, s.small)) return state.SkipWithError("LoadAnim failed");
    const int times = 4;
    for (auto _ : state)
        if (s.call("playanim", {3, 300, 200, -2, times})) return state.SkipWithError("PlayAnim failed");
    s.call("freeanim", {3});
    count_frames(state, 50 * times);
}

// The alternative without an anim: each frame the whole display drawn again and refreshed.
void BM_FullDisplayRedrawPerFrame(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no display");
    qmBitmap *frames[2] = {alloc_bitmap(DW, DH, 0, nullptr), alloc_bitmap(DW, DH, 0, nullptr)};
    fill_bitmap_rect(frames[0], 0, 0, DW, DH, 0x336699);
    fill_bitmap_rect(frames[1], 0, 0, DW, DH, 0x996633);
    int n = 0;
    for (auto _ : state) {
        draw_image(s.L, frames[n++ & 1], 0, 0, nullptr, nullptr, nullptr, 0, 0, 0, DW, DH, DW, DH, DW, DH,
                   DRAW_BACKBUFFER | DRAW_COMPOSE | DRAW_HWDOUBLEBUFFER, nullptr, nullptr, nullptr, nullptr,
                   -1, -1, -1, -1, nullptr);
    }
    free_bitmap(frames[0]);
    free_bitmap(frames[1]);
    count_frames(state, 1);
}

BENCHMARK(BM_LoadAnimGif640x480x100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvcodecGif640x480x100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvcodecGif640x480x100KeepingFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshBitmapsFor100Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiskAnimInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayAnim128OnA1280x720Display)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullDisplayRedrawPerFrame)->Unit(benchmark::kMillisecond);

} // namespace
