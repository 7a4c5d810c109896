// render_text against FreeType's bare loop on the same lines in the same run: 10^4 lines of 60
// characters in Bitstream Vera Sans at 16 pixels, anti-aliased. The bare loop loads and renders each
// character with FT_Load_Char and blends its coverage in one colour into a line buffer; render_text
// lays each line out and draws it into a new image (plain, bold italic, and with colour tags, word
// wrap, border and shadow), and plain lines through TextOut onto a display without layers (the direct
// path: drawn by the font straight into the display's buffer).
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <string>
#include <vector>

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

void render_plain_direct(benchmark::State &state) {
    const auto lines = make_lines(false);
    displayarrayinfo display{};
    display.out_kind = OUTPUT_DISPLAY;
    display.width = COLUMNS * 16, display.height = 20;
    display.back_bitmap = alloc_bitmap(display.width, display.height, 0, nullptr);
    current_display = &display;
    qmTextLayerStyle r;
    text_request_init(&r);
    r.style.font = vera();
    r.style.style = TEXTSTYLE_ANTIALIAS;
    r.style.color = 0xFF8000;
    r.encoding = 1;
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

} // namespace

BENCHMARK(bare_freetype)->Unit(benchmark::kMillisecond);
BENCHMARK(render_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(render_plain_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(render_bold_italic)->Unit(benchmark::kMillisecond);
BENCHMARK(render_effects)->Unit(benchmark::kMillisecond);
