// Display refresh on the offscreen driver: what the window shows after refreshes, read back from the
// renderer and compared with pixels computed here (nearest scaling, black letterbox, menu strip).
#include "window_fixture.h"

#include "display/builtin.h"
#include "gfx/blit.h"
#include "platform/sdl_backend.h"

namespace {

// A pattern with 0 alpha bytes, as display pixels have.
uint32_t pattern(int x, int y, uint32_t seed = 0) {
    return ((uint32_t(x) * 37u + seed) & 0xFFu) << 16 | ((uint32_t(y) * 53u + seed) & 0xFFu) << 8 |
           ((uint32_t(x ^ y) * 11u + seed) & 0xFFu);
}

void paint(qmBitmap *bm, int x0, int y0, int w, int h, uint32_t seed) {
    for (int y = y0; y < y0 + h; y++)
        for (int x = x0; x < x0 + w; x++)
            fill_bitmap_rect(bm, x, y, 1, 1, pattern(x, y, seed));
}

// The window system uncovered the window.
void expose(const qmPlatformWindow *w) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_EXPOSED;
    e.window.windowID = w->window_id;
    SDL_PushEvent(&e);
}

} // namespace

TEST_F(WindowTest, RefreshShowsOnlyItsRectangle) {
    displayarrayinfo *d = make(64, 48);
    // the screen bitmap exists before the window, as the display code makes it
    d->screen_bitmap = alloc_bitmap(64, 48, 0, nullptr);
    ASSERT_NE(d->screen_bitmap, nullptr);
    paint(d->screen_bitmap, 0, 0, 64, 48, 0);
    qmPlatformWindow *w = open(d);
    ASSERT_NE(w, nullptr);
    // opening puts up the whole bitmap; nothing shows before the pump presents
    EXPECT_EQ(w->frame_changed, 1);
    platform_present_all();
    EXPECT_EQ(w->frame_changed, 0);
    int ow = 0, oh = 0;
    std::vector<uint32_t> px = read_back(w, &ow, &oh);
    ASSERT_EQ(ow, 64);
    ASSERT_EQ(oh, 48);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(px[size_t(y * 64 + x)], pattern(x, y)) << x << "," << y;

    // the window shows the new pixels only in the refreshed rectangle's part of the bitmap
    auto expect_only_refreshed = [&] {
        px = read_back(w, &ow, &oh);
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++) {
                const bool inside = x >= 50 && y >= 40;
                ASSERT_EQ(px[size_t(y * 64 + x)], pattern(x, y, inside ? 99 : 0)) << x << "," << y;
            }
    };

    // new pixels everywhere, but only one rectangle refreshed (partly outside the bitmap)
    paint(d->screen_bitmap, 0, 0, 64, 48, 99);
    qmos_refresh_rect(d, 50, 40, 30, 30);
    platform_present_all();
    ASSERT_NO_FATAL_FAILURE(expect_only_refreshed());

    // a rectangle wholly outside changes nothing and presents nothing
    qmos_refresh_rect(d, 64, 0, 10, 10);
    qmos_refresh_rect(d, -20, -20, 20, 20);
    EXPECT_EQ(w->frame_changed, 0);

    // a window the window system uncovered is presented again, whole, and still shows only what was
    // refreshed: the pixels drawn outside the rectangle stay unseen
    expose(w);
    EXPECT_EQ(w->frame_changed, 1);
    platform_present_all();
    ASSERT_NO_FATAL_FAILURE(expect_only_refreshed());
}

// More rectangles go straight into the window than the texture's list holds: a whole present from the
// texture (here after an expose) still shows every one of them.
TEST_F(WindowTest, TextureCatchesUpWithManyDirectRectangles) {
    displayarrayinfo *d = make(64, 48);
    qmPlatformWindow *w = open(d);
    ASSERT_NE(w, nullptr);
    paint(d->screen_bitmap, 0, 0, 64, 48, 0);
    qmos_refresh_rect(d, 0, 0, 64, 48);
    platform_present_all();
    std::vector<uint32_t> want(64 * 48);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            want[size_t(y * 64 + x)] = pattern(x, y);
    for (int i = 0; i < 3 * QMWIN_DIRTY_MAX; i++) {
        const int x = (i * 29) % 63, y = (i * 17) % 47, seed = 40 + i;
        paint(d->screen_bitmap, x, y, 2, 2, uint32_t(seed));
        for (int v = y; v < y + 2; v++)
            for (int u = x; u < x + 2; u++)
                want[size_t(v * 64 + u)] = pattern(u, v, uint32_t(seed));
        qmos_refresh_rect(d, x, y, 2, 2);
        if (i % 10 == 9) platform_present_all();
    }
    platform_present_all();
    int ow = 0, oh = 0;
    EXPECT_EQ(read_back(w, &ow, &oh), want);
    expose(w);
    platform_present_all();
    EXPECT_EQ(read_back(w, &ow, &oh), want);
}

TEST_F(WindowTest, ScaledFramesAreLetterboxedUnderTheMenuStrip) {
    // 40 x 20 shown in a 120 x 120 area keeping proportions: three times, 30 black rows above and below
    displayarrayinfo *d = make(40, 20, DISPFLAG_KEEPPROPORTIONS | DISPFLAG_SIZEABLE);
    d->auto_scale = 1;
    qmPlatformWindow *w = open(d);
    ASSERT_NE(w, nullptr);
    paint(d->screen_bitmap, 0, 0, 40, 20, 5);
    qmos_refresh_rect(d, 0, 0, 40, 20);
    static int strip_calls = 0;
    strip_calls = 0;
    platform_menu_bar_draw = [](qmPlatformWindow *, SDL_Renderer *r) {
        strip_calls++;
        SDL_SetRenderDrawColor(r, 0x12, 0x34, 0x56, 255);
        const SDL_Rect strip{0, 0, 120, 8};
        SDL_RenderFillRect(r, &strip);
    };
    platform_window_set_menu_strip(w, 8);
    SDL_SetWindowSize(w->window, 120, 128); // as the user would
    platform_window_update_geometry(w);
    EXPECT_EQ(d->width, 120);
    EXPECT_EQ(d->height, 120);
    EXPECT_EQ(d->scaled_width, 120);
    EXPECT_EQ(d->scaled_height, 60);
    EXPECT_EQ(d->letterbox_top, 30);
    EXPECT_EQ(d->letterbox_bottom, 30);
    EXPECT_EQ(d->letterbox_left, 0);
    platform_present_all();
    EXPECT_EQ(strip_calls, 1);
    int ow = 0, oh = 0;
    std::vector<uint32_t> px = read_back(w, &ow, &oh);
    ASSERT_EQ(ow, 120);
    ASSERT_EQ(oh, 128);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 120; x++) {
            uint32_t want = 0;
            if (y < 8)
                want = 0x123456;
            else if (y >= 8 + 30 && y < 8 + 90)
                want = pattern(x / 3, (y - 38) / 3, 5);
            ASSERT_EQ(px[size_t(y * 120 + x)], want) << x << "," << y;
        }
    // display coordinates of the pump: below the strip, into the view inset by the margin, times the
    // scale, plus the margin
    int dx = 0, dy = 0;
    platform_window_to_display(w, 7, 8 + 45, &dx, &dy);
    EXPECT_EQ(dx, 7);
    EXPECT_EQ(dy, (45 - 30) * 1 + 30);
}

TEST_F(WindowTest, BackEndDrawsThroughTheBuiltInOperations) {
    platform_install_sdl_backend();
    displayarrayinfo *d = make(32, 16);
    ASSERT_EQ(display_backend.open_window(d, 1, nullptr, nullptr), 0);
    d->open = 1;
    qmPlatformWindow *w = platform_window_of(d);
    platform_present_all();
    display_builtin_rectfill(d, 4, 2, 8, 6, 0xFF3366);
    display_builtin_writepixel(d, 31, 15, 0xABCDEF);
    platform_present_all();
    int ow = 0, oh = 0;
    std::vector<uint32_t> px = read_back(w, &ow, &oh);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++) {
            uint32_t want = 0;
            if (x >= 4 && x < 12 && y >= 2 && y < 8) want = 0xFF3366;
            if (x == 31 && y == 15) want = 0xABCDEF;
            ASSERT_EQ(px[size_t(y * 32 + x)], want) << x << "," << y;
        }
    EXPECT_EQ(display_backend.qualifiers(d), 0x80000000u);
    qmMonitorNode *m = display_backend.monitor_list(d);
    ASSERT_NE(m, nullptr);
    EXPECT_GT(m->width, 0);
    while (m) {
        qmMonitorNode *next = m->next;
        qmos_free(m);
        m = next;
    }
    display_backend.close_window(d);
    EXPECT_EQ(w->window, nullptr);
    display_backend = qmDisplayBackend{};
}

namespace {

struct PartialCase {
    const char *name;
    int width, height;      // the display
    int window_w, window_h; // 0: unscaled
    int smooth;
    int strip;    // menu strip height
    bool partial; // presented by rectangles (else whole every time)
};

// Frames of small changes, each refreshed and presented on its own; returns the display's pixels as
// the test painted them.
std::vector<uint32_t> play_frames(displayarrayinfo *d, qmPlatformWindow *w) {
    const int W = d->screen_bitmap->width, H = d->screen_bitmap->height;
    std::vector<uint32_t> want(size_t(W) * size_t(H));
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            want[size_t(y * W + x)] = pattern(x, y);
    const struct {
        int x, y, w, h;
    } frames[][3] = {
        {{1, 1, 5, 4}, {30, 10, 6, 9}, {0, 0, 0, 0}},
        {{3, 2, 7, 7}, {W - 4, H - 3, 9, 9}, {12, 0, 1, H}}, // overlapping, past the edge, one column
        {{0, H - 1, W, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{17, 5, 2, 2}, {18, 6, 2, 2}, {19, 7, 2, 2}},
    };
    uint32_t seed = 7;
    for (const auto &frame : frames) {
        for (const auto &r : frame) {
            if (r.w <= 0) continue;
            seed += 31;
            const int x1 = std::min(r.x + r.w, W), y1 = std::min(r.y + r.h, H);
            paint(d->screen_bitmap, r.x, r.y, x1 - r.x, y1 - r.y, seed);
            for (int y = r.y; y < y1; y++)
                for (int x = r.x; x < x1; x++)
                    want[size_t(y * W + x)] = pattern(x, y, seed);
            qmos_refresh_rect(d, r.x, r.y, r.w, r.h);
        }
        EXPECT_EQ(w->frame_changed, QMFRAME_RECTS);
        platform_present_all();
    }
    return want;
}

} // namespace

// Presenting only the refreshed rectangles leaves the window as a whole refresh and present would: 1:1,
// letterboxed at whole and at fractional scales, nearest and smooth.
TEST_F(WindowTest, PartialPresentsMatchAWholePresent) {
    const PartialCase cases[] = {
        {"one to one", 48, 32, 0, 0, 0, 0, true},
        {"one to one under a menu strip", 48, 32, 0, 0, 0, 6, true},
        {"three times, letterboxed", 40, 20, 120, 120, 0, 0, true},
        {"twice, under a menu strip", 40, 20, 80, 40, 0, 5, true},
        // an auto-scaled display's texture has the scaled size, so these copy 1:1 too
        {"two and a half times", 40, 20, 100, 50, 0, 0, true},
        {"three times, smooth", 40, 20, 120, 60, 1, 0, true},
        {"fractional, smooth", 40, 30, 97, 61, 1, 0, true},
    };
    for (const PartialCase &c : cases) {
        SCOPED_TRACE(c.name);
        displayarrayinfo *d = make(c.width, c.height, DISPFLAG_KEEPPROPORTIONS | DISPFLAG_SIZEABLE);
        d->auto_scale = c.window_w > 0;
        d->smooth_scale = c.smooth;
        qmPlatformWindow *w = open(d);
        ASSERT_NE(w, nullptr);
        paint(d->screen_bitmap, 0, 0, c.width, c.height, 0);
        qmos_refresh_rect(d, 0, 0, c.width, c.height);
        if (c.strip) {
            platform_menu_bar_draw = [](qmPlatformWindow *win, SDL_Renderer *r) {
                SDL_SetRenderDrawColor(r, 0x12, 0x34, 0x56, 255);
                const SDL_Rect bar{0, 0, 2000, win->menu_strip};
                SDL_RenderFillRect(r, &bar);
            };
            platform_window_set_menu_strip(w, c.strip);
        }
        if (c.window_w > 0) {
            SDL_SetWindowSize(w->window, c.window_w, c.window_h + c.strip);
            platform_window_update_geometry(w);
            // the display code refreshes a resized display as a whole
            qmos_refresh_rect(d, 0, 0, c.width, c.height);
        }
        platform_present_all();
        int ow = 0, oh = 0;
        read_back(w, &ow, &oh);
        // a mark in the window's frame, far from every refreshed rectangle: only partial presents keep it
        const int mark_y = c.strip; // the texture's top right pixel where it is not scaled
        const size_t mark = size_t(mark_y * ow + ow - 1);
        SDL_SetRenderDrawColor(w->renderer, 1, 2, 3, 255);
        SDL_RenderDrawPoint(w->renderer, ow - 1, mark_y);
        const std::vector<uint32_t> want = play_frames(d, w);
        const std::vector<uint32_t> partial = read_back(w, &ow, &oh);
        EXPECT_EQ(partial[mark] == 0x010203u, c.partial);

        // resampled and presented as a whole: the rectangles must have left the same pixels
        qmos_refresh_rect(d, 0, 0, c.width, c.height);
        platform_window_mark_changed(w);
        platform_present_all();
        const std::vector<uint32_t> whole = read_back(w, &ow, &oh);
        EXPECT_NE(whole[mark], 0x010203u);
        if (c.window_w == 0) {
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                    ASSERT_EQ(whole[size_t((y + c.strip) * ow + x)], want[size_t(y * c.width + x)])
                        << x << "," << y;
        }
        for (size_t i = 0; i < whole.size(); i++) {
            if (i == mark) continue;
            ASSERT_EQ(partial[i], whole[i]) << i % size_t(ow) << "," << i / size_t(ow);
        }
        platform_menu_bar_draw = nullptr;
    }
}
