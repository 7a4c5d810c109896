// A fixture for window and refresh tests: SDL's offscreen video driver (or the one a derived fixture
// names) and software renderer (set in the test's own environment), the display module started, and
// displays made as CreateDisplay makes them with the platform's window record; everything is freed
// afterwards.
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "gfx/bitmap.h"
#include "layers/composite.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"

class WindowTest : public ::testing::Test {
  protected:
    // The video driver of the test (the desktop tests run X11 on a private server).
    virtual const char *video_driver() const { return "offscreen"; }
    // The renderer the environment names (null: none, SDL's choice is left to the player).
    virtual const char *render_driver() const { return "software"; }
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", video_driver(), 1);
        if (render_driver())
            setenv("SDL_RENDER_DRIVER", render_driver(), 1);
        else
            unsetenv("SDL_RENDER_DRIVER");
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(qmos_start_application(nullptr), 0) << SDL_GetError();
        layers_install_display_content(); // the display module installs the composition
        ASSERT_EQ(display_module_init(), 0);
    }
    void TearDown() override {
        for (displayarrayinfo *d : made) {
            qmos_free_display_data(d);
            display_release(d, nullptr, 0);
            qmos_free(d);
        }
        made.clear();
        platform_menu_bar_draw = nullptr;
        display_module_reset();
        qmos_platform_shutdown();
    }
    // A display record of that size at x, y with its window record (not yet open).
    displayarrayinfo *make(int width, int height, uint32_t flags = 0, int x = 40, int y = 30) {
        displayarrayinfo *d = nullptr;
        EXPECT_EQ(display_new(qmidinfo{0, nullptr}, &d), 0);
        if (!d) return nullptr;
        d->width = width;
        d->height = height;
        d->x = x;
        d->y = y;
        d->flags = flags;
        EXPECT_EQ(qmos_new_display_data(nullptr, d), 0);
        made.push_back(d);
        return d;
    }
    // Opens the window and marks the display open, as the display code does.
    qmPlatformWindow *open(displayarrayinfo *d) {
        EXPECT_EQ(qmos_open_window(d, 1, nullptr, nullptr), 0) << SDL_GetError();
        d->open = 1;
        return platform_window_of(d);
    }
    // The whole presented frame of the window as 0x00RRGGBB words, output size.
    static std::vector<uint32_t> read_back(qmPlatformWindow *w, int *width, int *height) {
        SDL_GetRendererOutputSize(w->renderer, width, height);
        std::vector<uint32_t> px(size_t(*width) * size_t(*height));
        EXPECT_EQ(SDL_RenderReadPixels(w->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), *width * 4),
                  0)
            << SDL_GetError();
        for (uint32_t &p : px)
            p &= 0xFFFFFFu;
        return px;
    }
    std::vector<displayarrayinfo *> made;
};
