// A damaged bitmap font at the text engine: glyphs 1,143 pixels high and 1,450 wide with advances of
// 1,580 (as a font file may claim), drawn as the font fuzzer draws it: a short text with underline,
// shadow and border, and with bold, italic and underline. Its block is some 14,000 x 1,150 pixels;
// the cost should follow the block's area with a small constant, reported per block pixel, and the
// process's peak memory is reported beside it. A text of many short runs shows that each run costs
// its own plane only.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text/engine/text_objects.h"
#include "text/engine/text_render.h"
#include "text/fonts/bitmap_font.h"
#include "text/fonts/font_engines.h"

namespace {

void put16(std::vector<uint8_t> &b, size_t at, int v) {
    b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    put16(b, at, int(v >> 16)), put16(b, at + 2, int(v & 0xFFFF));
}

// An Amiga font file: characters 1 to 255, every glyph but "i" 1,450 wide at bit 0 of rows of 200
// bytes filled with a pattern, advances from a spacing table, bold smear 1,024; "i" is 2 wide with an
// advance of 3.
std::vector<uint8_t> hostile_font(int spacing) {
    constexpr int height = 1143, modulo = 200, lo = 1, hi = 255, count = hi - lo + 2;
    constexpr size_t header = 142, base = 32;
    std::vector<uint8_t> b(header + count * 4 + count * 2 + size_t(modulo) * height, 0xA5);
    std::fill(b.begin(), b.begin() + header, 0);
    put16(b, 50, 0x0F80);
    const size_t tf = 110, loc = header, space = loc + count * 4, data = space + count * 2;
    put16(b, tf, height);
    b[tf + 3] = 0x20; // proportional
    put16(b, tf + 4, spacing), put16(b, tf + 6, 1000), put16(b, tf + 8, 1024);
    b[tf + 12] = lo, b[tf + 13] = hi;
    put32(b, tf + 14, uint32_t(data - base));
    put16(b, tf + 18, modulo);
    put32(b, tf + 20, uint32_t(loc - base));
    put32(b, tf + 24, uint32_t(space - base));
    for (int i = 0; i < count; i++) {
        const bool narrow = i + lo == 'i';
        put32(b, loc + size_t(i) * 4, narrow ? 2 : 1450);
        put16(b, space + size_t(i) * 2, narrow ? 3 : spacing);
    }
    return b;
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024;
}

void render(benchmark::State &state, int spacing, int style, const char *text) {
    const std::vector<uint8_t> file = hostile_font(spacing);
    fontkindinfo font{};
    if (!amiga_font_parse(file.data(), file.size(), &font)) {
        state.SkipWithError("font not loaded");
        return;
    }
    qmTextLayerStyle r;
    text_request_init(&r);
    r.style.font = &font;
    r.style.style = style;
    r.style.color = 0xFF8040;
    r.style.shadow_size = 2, r.style.border_size = 1;
    r.encoding = 0;
    r.text = const_cast<char *>(text);
    int64_t pixels = 0;
    for (auto _ : state) {
        qmTextImage img;
        if (const int err = text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img)) {
            state.SkipWithError(("render failed: " + std::to_string(err)).c_str());
            break;
        }
        pixels = int64_t(img.width) * img.height;
        benchmark::DoNotOptimize(img.bitmap);
        text_image_free(&img);
    }
    bitmap_font_free(&font);
    state.counters["block_pixels"] = double(pixels);
    state.counters["per_pixel"] =
        benchmark::Counter(double(pixels) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_MB"] = peak_mb();
}

const char FUZZ_TEXT[] = "Az [u]\x7F\xFF?[/u] \x01b";

void shadow_border(benchmark::State &state) {
    render(state, 1580, TEXTSTYLE_UNDERLINED | TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER, FUZZ_TEXT);
}
void bold_italic(benchmark::State &state) {
    render(state, 1580, TEXTSTYLE_UNDERLINED | TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC, FUZZ_TEXT);
}
// one wide run, then thousands of runs of one narrow character each
void many_runs(benchmark::State &state) {
    static const std::string text = [] {
        std::string t = "WWWWWWWWWW";
        for (int i = 0; i < 2000; i++)
            t += "[u]i[/u]i";
        return t;
    }();
    render(state, 1580, TEXTSTYLE_NORMAL, text.c_str());
}

} // namespace

// peak_MB is the process's peak so far: run one benchmark per process (--benchmark_filter) to read it
BENCHMARK(shadow_border)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bold_italic)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(many_runs)->Unit(benchmark::kMillisecond)->Iterations(3);
