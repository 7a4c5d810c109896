// render_text against FreeType's bare loop and SDL_ttf on the same lines in the same run: 10^4 lines of
// 60 characters in Bitstream Vera Sans at 16 pixels, anti-aliased. The bare loop loads and renders each
// character with FT_Load_Char and blends its coverage in one colour into a line buffer; render_text
// lays each line out and draws it into a new image (plain, bold italic, and with colour tags, word
// wrap, border and shadow), and plain lines through TextOut onto a display without layers (the direct
// path: drawn by the font straight into the display's buffer).
// text_object_vs_sdl_ttf renders the plain lines as a text object would (a new image with its alpha
// channel) beside SDL_ttf's TTF_RenderUTF8_Blended of the same Vera file at the same pixels per em,
// interleaved in chunks, and reports the ratio of the wall times; text_object_vs_sdl_ttf_instructions
// does the same under callgrind (valgrind --tool=callgrind ./bench_text_render
// --benchmark_filter=instructions, run in a writable directory) and reports the ratio of the
// instructions. Both print once how the two images of the first line compare: the glyph images are the
// same (equal coverage sums, 13 pixels of ink high), but the pens differ by a pixel here and there
// along the line (the player moves by each glyph's hinted advance with FreeType's grid-fitted kerning,
// whole pixels at the face's size; SDL_ttf places by its shaper), so the ink is 382 against 381 pixels
// wide and the images do not match pixel for pixel.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef QM_HAVE_SDL_TTF
#include <SDL_ttf.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QM_HAVE_CALLGRIND 1
#endif
#endif

#include "display/display.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "text/engine/text_objects.h"
#include "text/engine/text_render.h"

namespace {

constexpr int LINES = 10000, COLUMNS = 60;

std::vector<std::string> make_lines(bool tags) {
    std::vector<std::string> lines;
    const char *words[] = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "and", "runs"};
    for (int i = 0; i < LINES; i++) {
        std::string s;
        for (int w = i; s.size() < COLUMNS; w++) {
            if (tags && w % 4 == 0) s += "[color=$FF8000]";
            s += words[w % 10];
            if (tags && w % 4 == 0) s += "[/color]";
            s += ' ';
        }
        lines.push_back(s.substr(0, s.size() > COLUMNS && !tags ? COLUMNS : s.size()));
    }
    return lines;
}

fontkindinfo *vera() {
    static fontkindinfo *font = [] {
        fontkindinfo *f = nullptr;
        open_font_cached(":::default_sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &f);
        return f;
    }();
    return font;
}

void bare_freetype(benchmark::State &state) {
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face;
    FT_New_Face(lib, "/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf", 0, &face);
    FT_Set_Pixel_Sizes(face, 0, 16);
    const auto lines = make_lines(false);
    const int w = COLUMNS * 16, h = 20;
    std::vector<uint32_t> buffer(size_t(w) * h);
    const uint32_t colour = 0xFF8000;
    for (auto _ : state) {
        for (const std::string &line : lines) {
            std::fill(buffer.begin(), buffer.end(), 0);
            int pen = 0;
            for (unsigned char c : line) {
                if (FT_Load_Char(face, c, FT_LOAD_RENDER)) continue;
                const FT_GlyphSlot g = face->glyph;
                for (unsigned row = 0; row < g->bitmap.rows; row++) {
                    const int y = 15 - g->bitmap_top + int(row);
                    if (y < 0 || y >= h) continue;
                    for (unsigned col = 0; col < g->bitmap.width; col++) {
                        const int x = pen + g->bitmap_left + int(col);
                        const int a = g->bitmap.buffer[row * unsigned(g->bitmap.pitch) + col];
                        if (!a || x < 0 || x >= w) continue;
                        uint32_t &d = buffer[size_t(y) * w + size_t(x)];
                        uint32_t out = 0;
                        for (int s = 0; s < 24; s += 8)
                            out |= uint32_t(((colour >> s & 255) * a + (d >> s & 255) * (255 - a)) / 255)
                                   << s;
                        d = out;
                    }
                }
                pen += int(g->advance.x >> 6);
            }
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LINES);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

void run_render(benchmark::State &state, int style, bool tags, int wrap) {
    const auto lines = make_lines(tags);
    qmTextLayerStyle r;
    text_request_init(&r);
    r.style.font = vera();
    r.style.style = TEXTSTYLE_ANTIALIAS | style;
    r.style.color = 0xFF8000;
    r.style.border_size = 1, r.style.shadow_size = 2;
    r.encoding = 1;
    r.wrap_width = wrap;
    for (auto _ : state) {
        for (const std::string &line : lines) {
            r.text = const_cast<char *>(line.c_str());
            qmTextImage img;
            if (text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img))
                state.SkipWithError("render failed");
            text_image_free(&img);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LINES);
}

// One plain anti-aliased line in one colour.
qmTextLayerStyle object_request() {
    qmTextLayerStyle r;
    text_request_init(&r);
    r.style.font = vera();
    r.style.style = TEXTSTYLE_ANTIALIAS;
    r.style.color = 0xFF8000;
    r.encoding = 1;
    return r;
}

void render_plain_direct(benchmark::State &state) {
    const auto lines = make_lines(false);
    displayarrayinfo display{};
    display.out_kind = OUTPUT_DISPLAY;
    display.width = COLUMNS * 16, display.height = 20;
    display.back_bitmap = alloc_bitmap(display.width, display.height, 0, nullptr);
    current_display = &display;
    qmTextLayerStyle r = object_request();
    for (auto _ : state) {
        for (const std::string &line : lines) {
            fill_bitmap_rect(display.back_bitmap, 0, 0, display.width, display.height, 0);
            r.text = const_cast<char *>(line.c_str());
            if (render_text(nullptr, nullptr, &r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr))
                state.SkipWithError("render failed");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LINES);
    current_display = nullptr;
    free_bitmap(display.back_bitmap);
}

void render_plain(benchmark::State &state) {
    run_render(state, 0, false, 0);
}
void render_bold_italic(benchmark::State &state) {
    run_render(state, TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC, false, 0);
}
void render_effects(benchmark::State &state) {
    run_render(state, TEXTSTYLE_BORDER | TEXTSTYLE_SHADOW, true, 300);
}

#ifdef QM_HAVE_SDL_TTF

__attribute__((noinline)) void object_lines(qmTextLayerStyle &r, const std::vector<std::string> &lines,
                                            size_t from, size_t to, benchmark::State &state) {
    for (size_t i = from; i < to; i++) {
        r.text = const_cast<char *>(lines[i].c_str());
        qmTextImage img;
        if (text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img))
            state.SkipWithError("render failed");
        text_image_free(&img);
    }
}

__attribute__((noinline)) void sdl_ttf_lines(TTF_Font *font, const std::vector<std::string> &lines,
                                             size_t from, size_t to, benchmark::State &state) {
    const SDL_Color colour{0xFF, 0x80, 0x00, 0xFF};
    for (size_t i = from; i < to; i++) {
        SDL_Surface *s = TTF_RenderUTF8_Blended(font, lines[i].c_str(), colour);
        if (!s) state.SkipWithError("TTF_RenderUTF8_Blended failed");
        SDL_FreeSurface(s);
    }
}

// SDL_ttf's face of the same file at the pixels per em of ours (the player sizes a "16-pixel" face by
// the height of its ink, SDL_ttf by the em at 72 dpi).
TTF_Font *sdl_ttf_font() {
    static TTF_Font *font = [] {
        TTF_Init();
        const auto *face = static_cast<FT_Face>(font_ft_face(vera()));
        return TTF_OpenFont("/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf",
                            face->size->metrics.y_ppem);
    }();
    return font;
}

// Ink box and coverage sum of a w x h coverage read through at(x, y).
struct Ink {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int64_t sum = 0;
};
template <typename At> Ink ink_of(int w, int h, At at) {
    Ink k;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (const int c = at(x, y)) {
                k.x0 = std::min(k.x0, x), k.y0 = std::min(k.y0, y);
                k.x1 = std::max(k.x1, x), k.y1 = std::max(k.y1, y);
                k.sum += c;
            }
    return k;
}

// Prints once how the two images of a line compare: sizes, ink boxes, the coverage sums and the
// largest coverage difference with the ink boxes laid on each other.
void compare_once(const std::string &line) {
    static bool done = false;
    if (done) return;
    done = true;
    qmTextLayerStyle r = object_request();
    r.text = const_cast<char *>(line.c_str());
    qmTextImage img;
    if (text_render_block(nullptr, &r, 0, qmTextTarget{}, 0, 0, &img) || !img.alpha) return;
    uint8_t *plane;
    int bpr;
    void *token = lock_plane(img.alpha, &plane, &bpr, 0);
    SDL_Surface *s = TTF_RenderUTF8_Blended(sdl_ttf_font(), line.c_str(), SDL_Color{0xFF, 0x80, 0, 0xFF});
    if (token && s && s->format->BytesPerPixel == 4) {
        auto ours = [&](int x, int y) { return int(plane[int64_t(y) * bpr + x]); };
        auto peer = [&](int x, int y) {
            const uint32_t p = static_cast<const uint32_t *>(s->pixels)[int64_t(y) * (s->pitch / 4) + x];
            return int((p & s->format->Amask) >> s->format->Ashift);
        };
        const Ink a = ink_of(img.width, img.height, ours), b = ink_of(s->w, s->h, peer);
        int worst = 0;
        int64_t differing = 0;
        for (int y = 0; y <= std::max(a.y1 - a.y0, b.y1 - b.y0); y++)
            for (int x = 0; x <= std::max(a.x1 - a.x0, b.x1 - b.x0); x++) {
                const int ax = a.x0 + x, ay = a.y0 + y, bx = b.x0 + x, by = b.y0 + y;
                const int ca = ax < img.width && ay < img.height ? ours(ax, ay) : 0;
                const int cb = bx < s->w && by < s->h ? peer(bx, by) : 0;
                worst = std::max(worst, std::abs(ca - cb));
                differing += ca != cb;
            }
        std::printf("text object %dx%d, ink %dx%d, coverage %lld; SDL_ttf %dx%d, ink %dx%d, coverage %lld; "
                    "ink boxes laid on each other: %lld pixels differ, by at most %d\n",
                    img.width, img.height, a.x1 - a.x0 + 1, a.y1 - a.y0 + 1, static_cast<long long>(a.sum),
                    s->w, s->h, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1, static_cast<long long>(b.sum),
                    static_cast<long long>(differing), worst);
        std::fflush(stdout);
    }
    if (s) SDL_FreeSurface(s);
    if (token) unlock_plane(token);
    text_image_free(&img);
}

// Wall time: the two render the lines in alternating chunks, so that both see the same load.
void text_object_vs_sdl_ttf(benchmark::State &state) {
    const auto lines = make_lines(false);
    TTF_Font *font = sdl_ttf_font();
    if (!font) return state.SkipWithError("SDL_ttf cannot open Vera.ttf");
    compare_once(lines[0]);
    qmTextLayerStyle r = object_request();
    constexpr size_t CHUNK = 500;
    double ours = 0, peer = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state)
        for (size_t from = 0; from < lines.size(); from += CHUNK) {
            const size_t to = std::min(lines.size(), from + CHUNK);
            const auto t0 = clock::now();
            object_lines(r, lines, from, to, state);
            const auto t1 = clock::now();
            sdl_ttf_lines(font, lines, from, to, state);
            const auto t2 = clock::now();
            ours += std::chrono::duration<double>(t1 - t0).count();
            peer += std::chrono::duration<double>(t2 - t1).count();
        }
    const double n = double(state.iterations()) * double(lines.size());
    state.counters["object_us"] = ours / n * 1e6;
    state.counters["sdl_ttf_us"] = peer / n * 1e6;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

#ifdef QM_HAVE_CALLGRIND
// The instructions of the last part callgrind dumped (callgrind.out.<pid>.<part> in the working
// directory), or -1.
int64_t dumped_instructions(int part) {
    char name[64];
    std::snprintf(name, sizeof name, "callgrind.out.%d.%d", int(getpid()), part);
    FILE *f = std::fopen(name, "r");
    if (!f) return -1;
    char text[512];
    long long count = -1;
    while (std::fgets(text, sizeof text, f))
        if (std::sscanf(text, "summary: %lld", &count) == 1) break;
    std::fclose(f);
    std::remove(name);
    return count;
}
#endif

// Instructions, counted by callgrind for each side over the same lines after both have warmed their
// glyph caches; outside callgrind it only says how to run it.
void text_object_vs_sdl_ttf_instructions(benchmark::State &state) {
    const auto lines = make_lines(false);
    TTF_Font *font = sdl_ttf_font();
    if (!font) return state.SkipWithError("SDL_ttf cannot open Vera.ttf");
    constexpr size_t COUNT = 2000;
#ifdef QM_HAVE_CALLGRIND
    if (RUNNING_ON_VALGRIND) {
        compare_once(lines[0]);
        qmTextLayerStyle r = object_request();
        static int part = 0;
        for (auto _ : state) {
            object_lines(r, lines, 0, 50, state);
            sdl_ttf_lines(font, lines, 0, 50, state);
            CALLGRIND_DUMP_STATS_AT("warm-up");
            dumped_instructions(++part);
            object_lines(r, lines, 0, COUNT, state);
            CALLGRIND_DUMP_STATS_AT("text object");
            const int64_t ours = dumped_instructions(++part);
            sdl_ttf_lines(font, lines, 0, COUNT, state);
            CALLGRIND_DUMP_STATS_AT("SDL_ttf");
            const int64_t peer = dumped_instructions(++part);
            if (ours < 0 || peer <= 0) return state.SkipWithError("cannot read callgrind's dumps here");
            state.counters["object_instr"] = double(ours) / COUNT;
            state.counters["sdl_ttf_instr"] = double(peer) / COUNT;
            state.counters["ratio"] = double(ours) / double(peer);
        }
        return;
    }
#endif
    for (auto _ : state)
        benchmark::DoNotOptimize(font);
    state.SetLabel("run under valgrind --tool=callgrind for the instruction ratio");
}

#endif

} // namespace

BENCHMARK(bare_freetype)->Unit(benchmark::kMillisecond);
BENCHMARK(render_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(render_plain_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(render_bold_italic)->Unit(benchmark::kMillisecond);
BENCHMARK(render_effects)->Unit(benchmark::kMillisecond);
#ifdef QM_HAVE_SDL_TTF
BENCHMARK(text_object_vs_sdl_ttf)->Unit(benchmark::kMillisecond);
BENCHMARK(text_object_vs_sdl_ttf_instructions)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
