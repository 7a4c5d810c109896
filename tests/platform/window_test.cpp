// Windows of displays on the offscreen driver: sizes and scale, the menu strip, the lookups, the hit
// test of drag and size regions, moving and sizing, shaped windows and closing.
#include "window_fixture.h"

#include <array>
#include <cstring>
#include <vector>

#include "charset/encoding.h"
#include "display/video_seams.h"

TEST_F(WindowTest, OpenGivesSizesScaleAndLookups) {
    displayarrayinfo *a = make(320, 200, 0, 40, 30);
    displayarrayinfo *b = make(100, 50, DISPFLAG_NATIVEUNITS | DISPFLAG_BORDERLESS);
    std::strcpy(a->title, "First");
    qmPlatformWindow *wa = open(a);
    qmPlatformWindow *wb = open(b);
    ASSERT_NE(wa->window, nullptr);
    ASSERT_NE(wb->window, nullptr);
    int ww = 0, wh = 0;
    SDL_GetWindowSize(wa->window, &ww, &wh);
    EXPECT_EQ(ww, 320);
    EXPECT_EQ(wh, 200);
    EXPECT_EQ(wa->pixel_scale, 1.0);
    EXPECT_EQ(wb->pixel_scale, 1.0);
    EXPECT_EQ(a->pixel_divisor, 1.0);
    EXPECT_STREQ(SDL_GetWindowTitle(wa->window), "First");
    EXPECT_EQ(SDL_GetWindowFlags(wb->window) & SDL_WINDOW_BORDERLESS, Uint32(SDL_WINDOW_BORDERLESS));
    // the hit test is there where the driver has one (the offscreen driver has none)
    EXPECT_EQ((wb->flags & QMWIN_HIT_TEST) != 0, SDL_SetWindowHitTest(wb->window, nullptr, nullptr) == 0);
    // the texture is a streaming ARGB8888 one (RGB888 on such a window) of the screen bitmap's size,
    // blending off
    Uint32 format = 0;
    int access = 0, tw = 0, th = 0;
    SDL_QueryTexture(wa->texture, &format, &access, &tw, &th);
    EXPECT_EQ(format, SDL_GetWindowPixelFormat(wa->window) == SDL_PIXELFORMAT_RGB888
                          ? Uint32(SDL_PIXELFORMAT_RGB888)
                          : Uint32(SDL_PIXELFORMAT_ARGB8888));
    EXPECT_EQ(access, int(SDL_TEXTUREACCESS_STREAMING));
    EXPECT_EQ(tw, 320);
    EXPECT_EQ(th, 200);
    SDL_BlendMode blend = SDL_BLENDMODE_BLEND;
    SDL_GetTextureBlendMode(wa->texture, &blend);
    EXPECT_EQ(blend, SDL_BLENDMODE_NONE);

    EXPECT_EQ(platform_window_from_id(wa->window_id), wa);
    EXPECT_EQ(platform_window_from_id(wb->window_id), wb);
    EXPECT_EQ(platform_window_from_id(0), nullptr);
    EXPECT_EQ(platform_window_list(), wa);
    EXPECT_EQ(wa->next, wb);

    // titles are in the script encoding; SDL takes UTF-8
    const int utf8 = text_utf8_mode;
    text_utf8_mode = 0;
    std::strcpy(a->title, "Caf\xE9");
    qmos_set_window_title(a);
    EXPECT_STREQ(SDL_GetWindowTitle(wa->window), "Caf\xC3\xA9");
    text_utf8_mode = 1;
    std::strcpy(a->title, "Caf\xC3\xA9!");
    qmos_set_window_title(a);
    EXPECT_STREQ(SDL_GetWindowTitle(wa->window), "Caf\xC3\xA9!");
    text_utf8_mode = utf8;
    EXPECT_EQ(qmos_check_display_size(a), 1);
}

TEST_F(WindowTest, CentredDisplaysLearnTheirPosition) {
    displayarrayinfo *d = make(200, 100, 0, POSITION_CENTER, POSITION_CENTER);
    qmPlatformWindow *w = open(d);
    int x = 0, y = 0;
    SDL_GetWindowPosition(w->window, &x, &y);
    EXPECT_EQ(d->x, x);
    EXPECT_EQ(d->y, y - w->decoration_top);
}

TEST_F(WindowTest, MenuStripGrowsTheWindowNotTheDisplay) {
    displayarrayinfo *d = make(160, 120, DISPFLAG_BORDERLESS);
    qmPlatformWindow *w = open(d);
    platform_window_set_menu_strip(w, 12);
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w->window, &ww, &wh);
    EXPECT_EQ(ww, 160);
    EXPECT_EQ(wh, 132);
    EXPECT_EQ(w->content_height, 120);
    EXPECT_EQ(d->border_top, 12);
    EXPECT_EQ(d->border_height, 12);
    EXPECT_EQ(d->border_left, 0);
    int x = -1, y = -1;
    platform_window_to_display(w, 5, 12, &x, &y);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 0);
    // the display keeps its size through a geometry update
    platform_window_update_geometry(w);
    EXPECT_EQ(d->width, 160);
    EXPECT_EQ(d->height, 120);
    platform_window_set_menu_strip(w, 0);
    SDL_GetWindowSize(w->window, &ww, &wh);
    EXPECT_EQ(wh, 120);
    EXPECT_EQ(d->border_top, 0);
}

TEST_F(WindowTest, HitTestFollowsDragAndSizeRegions) {
    const uint32_t borderless_sizeable = DISPFLAG_BORDERLESS | DISPFLAG_SIZEABLE;
    struct Case {
        uint32_t flags;
        int strip;
        int x, y;
        SDL_HitTestResult want;
    } cases[] = {
        {borderless_sizeable, 0, 0, 0, SDL_HITTEST_DRAGGABLE},
        {borderless_sizeable, 0, 99, 19, SDL_HITTEST_DRAGGABLE},
        {borderless_sizeable, 0, 100, 19, SDL_HITTEST_NORMAL}, // right edge is outside
        {borderless_sizeable, 0, 50, 20, SDL_HITTEST_NORMAL},
        {borderless_sizeable, 0, 285, 190, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {borderless_sizeable, 0, 279, 190, SDL_HITTEST_NORMAL},
        {borderless_sizeable, 0, 10, 10, SDL_HITTEST_DRAGGABLE}, // both regions: dragging wins
        {DISPFLAG_BORDERLESS, 0, 285, 190, SDL_HITTEST_NORMAL},  // not sizeable
        {borderless_sizeable | DISPFLAG_FIXED, 0, 50, 5, SDL_HITTEST_NORMAL},
        {borderless_sizeable | DISPFLAG_FIXED, 0, 285, 190, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
        {DISPFLAG_SIZEABLE, 0, 50, 5, SDL_HITTEST_NORMAL},    // the window manager's border does it
        {borderless_sizeable, 10, 50, 5, SDL_HITTEST_NORMAL}, // the menu strip
        {borderless_sizeable, 10, 50, 15, SDL_HITTEST_DRAGGABLE},
        {borderless_sizeable, 10, 50, 30, SDL_HITTEST_NORMAL},
    };
    for (const Case &c : cases) {
        displayarrayinfo *d = make(320, 200, c.flags);
        d->drag_regions[0] = {0, 0, 0, 100, 20};
        d->drag_count = 1;
        d->size_regions[0] = {0, 280, 180, 40, 20};
        d->size_regions[1] = {0, 0, 0, 30, 30};
        d->size_count = 2;
        qmPlatformWindow *w = open(d);
        platform_window_set_menu_strip(w, c.strip);
        EXPECT_EQ(platform_window_hit_test(w, c.x, c.y), c.want)
            << "flags " << c.flags << " strip " << c.strip << " at " << c.x << "," << c.y;
        qmos_close_window(d);
    }
}

TEST_F(WindowTest, MovingSizingAndMinimising) {
    displayarrayinfo *d = make(200, 150, DISPFLAG_BORDERLESS, 10, 20);
    qmPlatformWindow *w = open(d);
    d->x = 70;
    d->y = 80;
    d->width = 300;
    d->height = 100;
    qmos_resize_window(d);
    int x = 0, y = 0, ww = 0, wh = 0;
    SDL_GetWindowPosition(w->window, &x, &y);
    SDL_GetWindowSize(w->window, &ww, &wh);
    EXPECT_EQ(x, 70);
    EXPECT_EQ(y, 80);
    EXPECT_EQ(ww, 300);
    EXPECT_EQ(wh, 100);
    // a size the user gave comes back into the display
    SDL_SetWindowSize(w->window, 250, 90);
    platform_window_update_geometry(w);
    EXPECT_EQ(d->width, 250);
    EXPECT_EQ(d->height, 90);
    EXPECT_EQ(d->x, 70);

    w->hidden_by_app = 1;
    EXPECT_EQ(qmos_minimize_window(d, 1), 0);
    EXPECT_NE(w->flags & QMWIN_MINIMIZED, 0u);
    EXPECT_EQ(w->hidden_by_app, 0);
    EXPECT_EQ(qmos_minimize_window(d, 0), 0);
    EXPECT_EQ(w->flags & QMWIN_MINIMIZED, 0u);
    // a full-screen display is left alone
    d->fullscreen = 1;
    EXPECT_EQ(qmos_minimize_window(d, 1), 0);
    EXPECT_EQ(w->flags & QMWIN_MINIMIZED, 0u);
}

TEST_F(WindowTest, BorderSizesAndFileDrop) {
    displayarrayinfo *plain = make(100, 100, DISPFLAG_BORDERLESS);
    plain->border_top = plain->border_left = 99;
    EXPECT_EQ(qmos_border_sizes(plain), 0);
    EXPECT_EQ(plain->border_top, 0);
    EXPECT_EQ(plain->border_left, 0);
    EXPECT_EQ(plain->border_width, 0);

    EXPECT_EQ(qmos_enable_file_drop(plain), 0);
    EXPECT_EQ(platform_window_of(plain)->file_drop, 0);
    plain->handlers[17].func_ref = 3; // ondropfile
    qmos_enable_file_drop(plain);
    EXPECT_EQ(platform_window_of(plain)->file_drop, 1);
    plain->handlers[17].func_ref = -1;

    EXPECT_EQ(qmos_set_presentation(2), 1);
    EXPECT_EQ(qmos_set_presentation(0), 0);
}

TEST_F(WindowTest, ShapeComesFromTheMaskOrAlphaChannel) {
    displayarrayinfo *d = make(12, 3);
    qmBitmap *mask = alloc_mask(nullptr, 12, 3, 1, nullptr, 0);
    ASSERT_NE(mask, nullptr);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(mask, &base, &bpr, 1);
    ASSERT_NE(token, nullptr);
    base[0] = 0xA0;               // x 0 and 2
    base[1] = 0x10;               // x 11
    base[size_t(bpr) * 2] = 0x01; // x 7 of the last row
    unlock_plane(token);
    ASSERT_EQ(qmos_alloc_window_buffers(d, mask, nullptr), 0);
    qmPlatformWindow *w = platform_window_of(d);
    ASSERT_NE(w->alpha_plane, nullptr);
    token = lock_plane(w->alpha_plane, &base, &bpr, 0);
    ASSERT_NE(token, nullptr);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 12; x++) {
            const bool set = (y == 0 && (x == 0 || x == 2 || x == 11)) || (y == 2 && x == 7);
            EXPECT_EQ(base[size_t(y * bpr + x)], set ? 255 : 0) << x << "," << y;
        }
    unlock_plane(token);
    qmos_free_window_buffers(d);
    EXPECT_EQ(w->alpha_plane, nullptr);

    // the offscreen driver has no shaped windows: the opening fails and leaves nothing behind
    const int rc = qmos_open_window(d, 1, mask, nullptr);
    if (rc != 0) {
        EXPECT_EQ(rc, 1010);
        EXPECT_EQ(w->window, nullptr);
        EXPECT_EQ(w->alpha_plane, nullptr);
        EXPECT_EQ(w->flags & QMWIN_SHAPED, 0u);
    } else {
        EXPECT_NE(w->flags & QMWIN_SHAPED, 0u);
    }
    free_mask(mask);
}

// Without a screen there is no GPU: the window draws with SDL's software renderer even when the renderer
// is left to SDL's choice (which would start a GL stack that rasterises in software).
TEST_F(WindowTest, HeadlessWindowsTakeTheSoftwareRenderer) {
    unsetenv("SDL_RENDER_DRIVER");
    qmPlatformWindow *w = open(make(64, 48));
    setenv("SDL_RENDER_DRIVER", "software", 1);
    ASSERT_NE(w->renderer, nullptr);
    SDL_RendererInfo info;
    ASSERT_EQ(SDL_GetRendererInfo(w->renderer, &info), 0);
    EXPECT_STREQ(info.name, "software");
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "offscreen");
}

TEST_F(WindowTest, ClosingFreesTheWindowAndReopens) {
    displayarrayinfo *d = make(64, 64);
    qmPlatformWindow *w = open(d);
    const Uint32 id = w->window_id;
    qmos_close_window(d);
    EXPECT_EQ(w->window, nullptr);
    EXPECT_EQ(w->renderer, nullptr);
    EXPECT_EQ(w->texture, nullptr);
    EXPECT_EQ(w->window_id, 0u);
    EXPECT_EQ(platform_window_from_id(id), nullptr);
    qmos_close_window(d);   // twice is harmless
    platform_present_all(); // closed windows are passed over
    w = open(d);
    EXPECT_NE(w->window, nullptr);
    // freeing the record closes the window and takes it out of the list
    qmos_free_display_data(d);
    EXPECT_EQ(d->platform_data, nullptr);
    EXPECT_EQ(platform_window_list(), nullptr);
}

// A window laid out anew shows the display's videos at the fitted size, except while the display code
// applies attributes (its own size changes) or when the display asked for no live resizing.
TEST_F(WindowTest, LayoutRefreshesVideosUnlessApplyingAttributes) {
    static std::vector<std::array<int, 2>> sizes;
    sizes.clear();
    video_seams.live_resize = [](displayarrayinfo *, int w, int h) { sizes.push_back({w, h}); };
    struct Case {
        const char *what;
        uint32_t flags;
        int applying, auto_scale;
        std::vector<std::array<int, 2>> want;
    } cases[] = {
        {"plain window", 0, 0, 0, {{320, 200}}},
        {"applying attributes", 0, 1, 0, {}},
        {"no live resizing", DISPFLAG_NOLIVERESIZE, 0, 0, {}},
        // the picture is as large as the window: fitted at its size
        {"auto-scaled with proportions", DISPFLAG_KEEPPROPORTIONS, 0, 1, {{320, 200}}},
        {"auto-scaled while applying", DISPFLAG_KEEPPROPORTIONS, 1, 1, {}},
    };
    for (const Case &c : cases) {
        displayarrayinfo *d = make(320, 200, DISPFLAG_BORDERLESS | c.flags);
        open(d);
        d->auto_scale = c.auto_scale;
        sizes.clear();
        d->applying_attributes = c.applying;
        qmos_relayout_display(d);
        EXPECT_EQ(sizes, c.want) << c.what;
        d->applying_attributes = 0;
    }
    video_seams.live_resize = nullptr;
}
