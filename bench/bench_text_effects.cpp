// Text borders and font opening at their extremes: "Hello World" in Bitstream Vera Sans at 100 pixels
// rendered into a new image with an anti-aliased border of 8 and 64 pixels and a plain border of 64
// (the border's cost should follow the block's area, not the border's square), beside the same text
// without border; and opening a system font by a pixel size, from an everyday size up to sizes no
// drawing can use, which must be answered at once (the size search must not step through them).
#include <benchmark/benchmark.h>

#include "text/engine/text_objects.h"
#include "text/engine/text_render.h"
#include "text/fonts/fonts.h"

namespace {

fontkindinfo *vera100() {
    static fontkindinfo *font = [] {
        fontkindinfo *f = nullptr;
        open_font_cached(":::default_sans", 100, FONTENGINE_INBUILT, 1, 0, 0, 0, &f);
        return f;
    }();
    return font;
}

void render_border(benchmark::State &state) {
    const int size = int(state.range(0));
    const bool aa = state.range(1) != 0;
    qmTextLayerStyle r;
    text_request_init(&r);
    r.style.font = vera100();
    r.style.style = (aa ? TEXTSTYLE_ANTIALIAS : 0) | (size ? TEXTSTYLE_BORDER : 0);
    r.style.color = 0xFF8000;
    r.style.border_color = 0x0093DD;
    r.style.border_size = size ? size : 1;
    r.encoding = 1;
    r.text = const_cast<char *>("Hello World");
    for (auto _ : state) {
        qmTextImage img;
        if (text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(img.bitmap);
        text_image_free(&img);
    }
}

void open_system_font(benchmark::State &state) {
    const int size = int(state.range(0));
    for (auto _ : state) {
        fontkindinfo *font = nullptr;
        const int err = font_open("DejaVu Sans", size, FONTENGINE_NATIVE, 1, 0, 0, 0, &font);
        benchmark::DoNotOptimize(err);
        if (!err) font_close(font);
    }
}

} // namespace

// {border size (0: none), anti-aliased}
BENCHMARK(render_border)
    ->Args({0, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(open_system_font)
    ->Arg(20)
    ->Arg(30000)
    ->Arg(1500000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
