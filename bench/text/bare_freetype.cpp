// The yardstick of the text benchmark: the same 10^4 lines as textout.qasm drawn by FreeType's bare loop
// into an SDL window's surface under the same video driver: Bitstream Vera Sans at 16 pixels, each
// character loaded and rendered anti-aliased with FT_Load_Char and its coverage blended in white over
// the line's place, 24 places down a 640 x 480 window, shown once at the end.
#include <SDL.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    const char *face_path = argc > 1 ? argv[1] : "/usr/share/fonts/truetype/ttf-bitstream-vera/Vera.ttf";
    const char *words[] = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "and", "runs"};
    std::vector<std::string> lines;
    for (int i = 0; i < 10; i++) {
        std::string s;
        for (int w = i; s.size() < 60; w++)
            s += std::string(words[w % 10]) + ' ';
        lines.push_back(s.substr(0, 60));
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_Window *window = SDL_CreateWindow("text", 0, 0, 640, 480, 0);
    SDL_Surface *surface = window ? SDL_GetWindowSurface(window) : nullptr;
    FT_Library lib;
    FT_Face face;
    if (!surface || FT_Init_FreeType(&lib) || FT_New_Face(lib, face_path, 0, &face)) return 1;
    FT_Set_Pixel_Sizes(face, 0, 16);
    const int ascender = int(face->size->metrics.ascender >> 6);
    for (int i = 0; i < 10000; i++) {
        const std::string &line = lines[size_t(i % 10)];
        const int top = (i % 24) * 20;
        SDL_LockSurface(surface);
        auto *pixels = static_cast<uint32_t *>(surface->pixels);
        const int ppr = surface->pitch / 4;
        int pen = 0;
        for (unsigned char c : line) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER)) continue;
            const FT_Bitmap &b = face->glyph->bitmap;
            const int x0 = pen + face->glyph->bitmap_left, y0 = top + ascender - face->glyph->bitmap_top;
            for (unsigned r = 0; r < b.rows; r++) {
                const int y = y0 + int(r);
                if (y < 0 || y >= surface->h) continue;
                for (unsigned k = 0; k < b.width; k++) {
                    const int x = x0 + int(k);
                    const uint32_t a = b.buffer[r * unsigned(b.pitch) + k];
                    if (x < 0 || x >= surface->w || !a) continue;
                    uint32_t &p = pixels[y * ppr + x];
                    uint32_t out = 0;
                    for (int shift = 0; shift < 24; shift += 8) {
                        const uint32_t d = p >> shift & 255;
                        out |= (d + ((255 - d) * a + 127) / 255) << shift;
                    }
                    p = out | 0xFF000000u;
                }
            }
            pen += int(face->glyph->advance.x >> 6);
        }
        SDL_UnlockSurface(surface);
    }
    SDL_UpdateWindowSurface(window);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
