// The player with a frame catcher for the end-to-end tests: when the program shuts down, while its
// windows are still open, every open window is presented once more and its pixels are written to the
// file named by QMT_CAPTURE: a count of windows, then per window its width and height in pixels and
// its 0xAARRGGBB words row by row (native 32-bit integers throughout).
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/qmos_window.h"
#include "startup/startup.h"

namespace {

void capture_windows() {
    const char *name = std::getenv("QMT_CAPTURE");
    if (!name) return;
    std::FILE *f = std::fopen(name, "wb");
    if (!f) return;
    std::vector<qmPlatformWindow *> open;
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next)
        if (w->window && w->renderer) open.push_back(w);
    const int32_t count = int32_t(open.size());
    std::fwrite(&count, sizeof count, 1, f);
    for (qmPlatformWindow *w : open) {
        platform_window_present(w);
        int32_t size[2] = {0, 0};
        SDL_GetRendererOutputSize(w->renderer, &size[0], &size[1]);
        std::vector<uint32_t> pixels(size_t(size[0]) * size_t(size[1]));
        if (SDL_RenderReadPixels(w->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), size[0] * 4) != 0)
            size[0] = size[1] = 0;
        std::fwrite(size, sizeof size, 1, f);
        std::fwrite(pixels.data(), 4, size_t(size[0]) * size_t(size[1]), f);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char **argv) {
    startup_hooks.shutdown = capture_windows;
    return player_main(argc, argv);
}
