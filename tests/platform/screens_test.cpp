// Screens, modes and pointers under SDL's offscreen video driver: the choice of a full-screen mode, the
// monitor list scaled, distinct modes, an index past the monitors, and the services that do not exist
// here (fades, grabs) answering as failures.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "engine/errcodes.h"
#include "platform/offscreen_app.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_screens.h"

namespace {

TEST(ScreenModes, ChoiceTakesTheSmallestThatFitsInOrder) {
    const qmos_screenmode modes[] = {
        {640, 480, {}}, {1024, 768, {}}, {800, 600, {}}, {1920, 1080, {}}, {800, 900, {}}};
    struct Case {
        int w, h, want;
    };
    const Case cases[] = {
        {800, 600, 2}, // 1024 x 768 first, then 800 x 600 smaller in both directions
        {640, 480, 0},    {700, 500, 2}, {1000, 700, 1},
        {1900, 1000, 3},  {800, 650, 1}, // 800 x 900 is not smaller than 1024 x 768 in both directions
        {3000, 2000, -1},                // none: the caller keeps the current mode
    };
    for (const Case &c : cases)
        EXPECT_EQ(qmos_choose_mode(modes, 5, c.w, c.h), c.want) << c.w << "x" << c.h;
    EXPECT_EQ(qmos_choose_mode(modes, 0, 1, 1), -1);
}

using Screens = OffscreenApp;

TEST_F(Screens, MonitorsModesAndMissingServices) {
    const int displays = SDL_GetNumVideoDisplays();
    ASSERT_GE(displays, 1);
    qmos_monitor *list = qmos_get_monitors(2.0);
    ASSERT_NE(list, nullptr);
    int n = 0;
    for (qmos_monitor *m = list; m; m = m->next, n++) {
        SDL_Rect r;
        ASSERT_EQ(SDL_GetDisplayBounds(n, &r), 0);
        EXPECT_EQ(m->width, r.w * 2);
        EXPECT_EQ(m->height, r.h * 2);
        EXPECT_EQ(m->x, r.x * 2);
    }
    EXPECT_EQ(n, displays);
    qmos_free_monitors(list);

    EXPECT_EQ(qmos_monitor_display(displays), 0); // past the list: the main display
    EXPECT_EQ(qmos_monitor_display(-1), 0);
    const int count = qmos_list_screen_modes(0, nullptr, 0);
    ASSERT_GE(count, 1);
    std::vector<qmos_screenmode> modes(size_t(count) + 1, qmos_screenmode{-1, -1, {7, 7, 7}});
    const int written = qmos_list_screen_modes(displays + 3, modes.data(), count);
    ASSERT_GE(written, 1);
    ASSERT_LE(written, count);
    for (int i = 0; i < written; i++)
        for (int k = 0; k < i; k++)
            EXPECT_FALSE(modes[i].width == modes[k].width && modes[i].height == modes[k].height);
    EXPECT_EQ(modes[size_t(written)].width, -1); // nothing past what was written
    EXPECT_EQ(modes[0].reserved[0], 7);

    SDL_DisplayMode current, found;
    ASSERT_EQ(SDL_GetCurrentDisplayMode(0, &current), 0);
    ASSERT_EQ(qmos_find_fullscreen_mode(0, 30000, 20000, &found), 0); // nothing that large: the current one
    EXPECT_EQ(found.w, current.w);
    EXPECT_EQ(found.h, current.h);
    ASSERT_EQ(qmos_find_fullscreen_mode(0, 1, 1, &found), 0);
    EXPECT_LE(found.w, current.w);

    int token = 5;
    EXPECT_EQ(qmos_fade_out(&token, 1), 0);
    EXPECT_EQ(token, 0);
    qmos_fade_in(token, 1);
    EXPECT_EQ(qmos_grab_screen(0, 0, 0, 16, 16), nullptr);
    int x = 0, y = 0;
    qmos_screen_dpi(&x, &y);
    EXPECT_EQ(x, 72);
    EXPECT_EQ(y, 72);
}

TEST_F(Screens, PointerImageLeavesTheCallersPixels) {
    std::vector<uint32_t> argb(16 * 16);
    for (size_t i = 0; i < argb.size(); i++)
        argb[i] = uint32_t(i * 0x01020304u) | 0xff000000u;
    const std::vector<uint32_t> before = argb;
    void *pointer = nullptr;
    int w = 16, h = 16;
    const int rc = qmos_create_pointer(argb.data(), QMOS_POINTER_CUSTOM, 3, 4, &pointer, &w, &h);
    EXPECT_TRUE(rc == 0 || rc == ERR_POINTERIMG) << rc; // drivers without pointers cannot make one
    EXPECT_EQ(argb, before);
    if (rc == 0) {
        qmos_show_pointer_kind(QMOS_POINTER_CUSTOM, pointer, 0);
        qmos_show_pointer_kind(QMOS_POINTER_BUSY, nullptr, 0);
        qmos_show_pointer_kind(QMOS_POINTER_SYSTEM, nullptr, 0);
        qmos_free_pointer(pointer);
    }
    int zero = 0;
    EXPECT_EQ(qmos_create_pointer(argb.data(), QMOS_POINTER_CUSTOM, 0, 0, &pointer, &zero, &h),
              ERR_POINTERIMG);
}

} // namespace
