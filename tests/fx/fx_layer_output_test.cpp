// The real-time layer output: pieces of palette and alpha images drawn into a layer's work images
// through their transparency, the layer's border and shadow during an effect (fade levels, a border
// shaped by the effect or held still), and the straight copy that stands in for composition where
// composing could not change the piece.
#include <algorithm>
#include <functional>
#include <vector>

#include "fx_frames.h"

#include "layers/composite.h"

namespace {

constexpr uint32_t LO_BG = layerfx::BG;
constexpr uint32_t LO_BODY = 0x2266AA, LO_BORDER = 0xEE1100, LO_SHADOW = 0x003300, LO_FILL = 0x777777;

uint32_t lo_pal(int pen) {
    return 0x400000u | uint32_t(pen) << 8 | uint32_t(255 - pen);
}
int lo_pen(int x, int y) {
    return 1 + (x + 7 * y) % 250;
}

// d + floor((s - d) w / 256) per channel; 255 gives s (the mixing rule of alpha-only images).
uint32_t lo_blend(uint32_t s, uint32_t d, int w) {
    if (w >= 255) return s;
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
        const int a = int(s >> shift & 255), b = int(d >> shift & 255);
        const int diff = (a - b) * w;
        out |= uint32_t(b + (diff >= 0 ? diff / 256 : -((-diff + 255) / 256))) << shift;
    }
    return out;
}

// make_shadow_alpha stand-in: the opaque pixels of the source grown by the radius (a square), at the
// value. Borders and shadows then have shapes a test can compute.
qmBitmap *lo_grown(qmBitmap *alpha, qmBitmap *mask, qmBitmap *pens, int pen, int x, int y, int w, int h,
                   double radius, double, int value, int, int) {
    const int r = int(radius);
    qmBitmap *out = alloc_alpha(w + 2 * r, h + 2 * r, 1, nullptr, 0);
    if (!out) return nullptr;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const bool opaque = alpha  ? fxt::plane_byte(alpha, x + i, y + j) > 0
                                : mask ? fxt::mask_on(mask, x + i, y + j)
                                : pens ? fxt::plane_byte(pens, x + i, y + j) != pen
                                       : true;
            if (opaque) fill_plane_rect(out, i, j, 2 * r + 1, 2 * r + 1, value);
        }
    return out;
}

// A boolean shape of w x h grown by r on every side: (w + 2r) x (h + 2r).
std::vector<bool> lo_grow(const std::vector<bool> &shape, int w, int h, int r) {
    const int gw = w + 2 * r, gh = h + 2 * r;
    std::vector<bool> out(size_t(gw) * gh, false);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (shape[size_t(j) * w + i])
                for (int v = j; v <= j + 2 * r; ++v)
                    for (int u = i; u <= i + 2 * r; ++u)
                        out[size_t(v) * gw + u] = true;
    return out;
}

// Every step of the family: the columns of the frame, as the fixture's test family draws them.
qmEffectRow lo_columns(int) {
    return {fxt::column_step, nullptr, false, true};
}

// One frame: the work bitmap filled, then the whole new image drawn through its transparency.
int lo_through_step(qmEffect *e, int *finished) {
    if (!finished) {
        e->speed = 1, e->steps = 1;
        return 0;
    }
    fx_fill_rect(e, 0, 0, e->width, e->height, LO_FILL, 0, FXB_NOSHOW);
    fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_THROUGH | FXB_NOSHOW);
    fx_layer_refresh(e, 0, 0, e->width, e->height, 0);
    *finished = 1;
    fx_step_flush(e);
    return 0;
}
qmEffectRow lo_through(int) {
    return {lo_through_step, nullptr, false, true};
}

// One frame: the whole new image, then the image one column further on, both blitted with flag 1 into
// the work images without being shown.
int lo_add_step(qmEffect *e, int *finished) {
    if (!finished) {
        e->speed = 1, e->steps = 1;
        return 0;
    }
    fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ADD | FXB_NOSHOW);
    fx_layer_blit(e, 1, 0, 0, 0, e->width - 1, e->height, FXB_ADD | FXB_NOSHOW);
    *finished = 1;
    fx_step_flush(e);
    return 0;
}
qmEffectRow lo_add(int) {
    return {lo_add_step, nullptr, false, true};
}

int lo_composes = 0;
void lo_counting_composite(qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h, int flags) {
    ++lo_composes;
    fxt::scene_composite(L, d, x, y, w, h, flags);
}

class FxLayerOut : public FxFrames {
  protected:
    void (*saved_full)(qmVmState *, void *, int) = nullptr;

    void SetUp() override {
        FxFrames::SetUp();
        saved_full = redraw_services.composite_full;
        d->layers_on = 1;
        d->scale_x = d->scale_y = 1.0;
        lo_composes = 0;
    }
    void TearDown() override {
        fx_refresh_fast_path = true;
        redraw_services.composite_full = saved_full;
        FxFrames::TearDown();
    }

    // The layer engine's own composition (shadows, borders, palette pixels) in place of the test's.
    void real_composition() {
        composite_install();
        composite_services.make_shadow_alpha = lo_grown;
    }

    // A hidden layer with its own images at x, y.
    qmLayer *own_layer(int x, int y, int w, int h, qmImageSet set, uint32_t *palette, int depth,
                       int pen = -1) {
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->given_x = x, s->given_y = y, s->basis_width = w, s->basis_height = h;
        qmLayer *out = nullptr;
        EXPECT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, x, y, w, h, nullptr, nullptr, &set, palette, s, 0,
                               0, depth, pen, &out),
                  0);
        if (out) out->hidden = 1;
        return out;
    }

    // Palette pixels of pen_of(x, y) in the lo_pal colours, with a transparent pen (-1 none).
    qmLayer *palette_layer(int x, int y, int w, int h, const std::function<int(int, int)> &pen_of = lo_pen,
                           int transparent = -1) {
        qmBitmap *pens = alloc_chunky(w, h, 1);
        {
            gfxb::PlaneLock p(pens, 1);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i)
                    p.base[int64_t(j) * p.bpr + i] = uint8_t(pen_of(i, j));
        }
        auto *palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        for (int i = 0; i < 256; ++i)
            palette[i] = lo_pal(i);
        return own_layer(x, y, w, h, {nullptr, nullptr, nullptr, pens}, palette, 8, transparent);
    }

    // The async draw object of the last command stepped to its end; check(frame) after every frame.
    int step_all(const std::function<void(int)> &check) {
        int frames = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            qmAsyncDraw *n = last_node();
            if (!n) break;
            if (n->finished) {
                EXPECT_EQ(asyncdraw_step(e.state(), n, 1), 0);
                break;
            }
            EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0);
            check(++frames);
        }
        return frames;
    }

    std::vector<uint32_t> screen() {
        std::vector<uint32_t> v;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                v.push_back(shown(x, y));
        return v;
    }
};

// Strange push draws two pieces of the new image through complementary row masks: on a palette layer
// the second must not overwrite the rows of the first where they overlap (P past the middle).
TEST_F(FxLayerOut, StrangePushOnAPaletteLayerKeepsBothHalves) {
    real_composition();
    const int X = 30, Y = 40, W = 20, H = 8, s = 6;
    palette_layer(X, Y, W, H);
    const qmh::Result r = command("ShowLayerFX", {"1"}, {{"type", "99"}, {"speed", "6"}, {"async", "1"}});
    ASSERT_TRUE(r.ok()) << r;
    const int frames = step_all([&](int n) {
        const int P = std::min(s * n, W);
        expect_screen(
            [&](int x, int y) {
                const int i = x - X, j = y - Y;
                if (i < 0 || j < 0 || i >= W || j >= H) return LO_BG;
                if (j % 2 == 1 && i < P) return lo_pal(lo_pen(W - P + i, j));
                if (j % 2 == 0 && i >= W - P) return lo_pal(lo_pen(i - (W - P), j));
                return LO_BG;
            },
            ("strange push frame " + std::to_string(n)).c_str());
    });
    EXPECT_EQ(frames, 4); // count(20 - 6, 6, not exact)
}

// Flag 2 with an alpha image: the work alpha takes the image's alpha and the pixels are stamped where it
// is not 0, so that what the work bitmap held stays where the piece is clear; the display shows the
// work pixels mixed by that alpha.
TEST_F(FxLayerOut, AlphaImageThroughItsAlpha) {
    fx_family_override = lo_through;
    const int X = 12, Y = 9, W = 11, H = 5;
    auto alpha_of = [](int x, int y) {
        return x % 3 == 0 ? 0 : x % 3 == 1 ? 255 : (40 * x + 9 * y) % 255 + 1;
    };
    qmBitmap *bm = alloc_bitmap(W, H, 0, nullptr);
    qmBitmap *alpha = alloc_alpha(W, H, 1, nullptr, 0);
    {
        gfxb::PlaneLock a(alpha, 1);
        for (int j = 0; j < H; ++j)
            for (int i = 0; i < W; ++i) {
                layerfx::set_px(bm, i, j, fxf::new_px(i, j));
                a.base[int64_t(j) * a.bpr + i] = uint8_t(alpha_of(i, j));
            }
    }
    qmLayer *l = own_layer(X, Y, W, H, {bm, nullptr, alpha, nullptr}, nullptr, 24);
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"async", "1"}}).ok());
    step_all([&](int) {
        const qmImageSet &t = l->shown_state->transformed;
        ASSERT_TRUE(t.bitmap && t.alpha);
        for (int j = 0; j < H; ++j)
            for (int i = 0; i < W; ++i) {
                const int a = alpha_of(i, j);
                EXPECT_EQ(layerfx::px(t.bitmap, i, j), a ? fxf::new_px(i, j) : LO_FILL) << i << ", " << j;
                EXPECT_EQ(fxt::plane_byte(t.alpha, i, j), a) << i << ", " << j;
            }
        expect_screen(
            [&](int x, int y) {
                const int i = x - X, j = y - Y;
                if (i < 0 || j < 0 || i >= W || j >= H) return LO_BG;
                return fxt::over(alpha_of(i, j) ? fxf::new_px(i, j) : LO_FILL, LO_BG, alpha_of(i, j));
            },
            "alpha image");
    });
}

// A palette image with a transparent pen blitted twice with flag 1: the work mask adds the second
// piece's opaque pixels to the first's (a copy would keep only the second's).
TEST_F(FxLayerOut, PenMaskPiecesAddUp) {
    fx_family_override = lo_add;
    const int X = 20, Y = 30, W = 12, H = 4;
    auto pen_at = [](int i, int j) { return (i + 2 * j) % 3 == 0 ? 0 : 1 + i % 5; };
    qmLayer *l = palette_layer(X, Y, W, H, pen_at, 0);
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", "0"}, {"async", "1"}}).ok());
    const int frames = step_all([&](int) {
        const qmImageSet &t = l->shown_state->transformed;
        ASSERT_TRUE(t.chunky && t.mask);
        for (int j = 0; j < H; ++j)
            for (int i = 0; i < W; ++i) {
                const bool second = i + 1 < W && pen_at(i + 1, j) != 0;
                EXPECT_EQ(fxt::mask_on(t.mask, i, j), pen_at(i, j) != 0 || second) << i << ", " << j;
            }
    });
    EXPECT_EQ(frames, 1);
}

// A layer with a border and a shadow shown by a real-time effect (columns of 4 of a 10-pixel-wide
// layer, 3 frames). The border is built from the layer's shape as it shows now when the effect shapes
// it, else from its whole image; the shadow from the border; the border's opacity follows the frame
// (stepno / steps x 255) unless faded borders are switched off.
TEST_F(FxLayerOut, BorderAndShadowDuringAnEffect) {
    struct Case {
        const char *what;
        bool masked; // the image's left half is clear
        std::vector<std::pair<std::string, std::string>> options;
        bool shaped, faded;
    } cases[] = {
        {"opaque image: held border", false, {}, false, true},
        {"borderfx: shaped border", false, {{"borderfx", "1"}}, true, true},
        {"borderfx, noborderfade", false, {{"borderfx", "1"}, {"noborderfade", "1"}}, true, false},
        {"masked image: shaped border", true, {}, true, true},
        {"masked image, borderfx 0: held", true, {{"borderfx", "0"}}, false, true},
    };
    const int X = 30, Y = 20, W = 10, H = 6, B = 2, R = 1, DIST = 3, STEPS = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        real_composition();
        fx_family_override = lo_columns;
        qmBitmap *bm = layerfx::filled(W, H, LO_BODY);
        qmBitmap *mask = nullptr;
        if (c.masked) {
            mask = alloc_mask(bm, W, H, 1, nullptr, 0);
            fill_mask_rect(mask, W / 2, 0, W - W / 2, H, MASKVISIBLE);
        }
        qmLayer *l = own_layer(X, Y, W, H, {bm, mask, nullptr, nullptr}, nullptr, 24);
        l->border = {1, LO_BORDER, B, 0};
        l->shadow = {1, LO_SHADOW, 0, DIST, SHDWSOUTH, double(R), 1.0};
        auto opts = c.options;
        opts.push_back({"type", "0"});
        opts.push_back({"speed", "4"});
        opts.push_back({"async", "1"});
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, opts).ok());

        // the scene after frame n (n = STEPS + 1: after the end)
        auto scene = [&](int n) {
            const bool end = n > STEPS;
            const int shown_cols = end ? W : std::min(4 * n, W);
            std::vector<bool> body(size_t(W) * H), image(size_t(W) * H);
            for (int j = 0; j < H; ++j)
                for (int i = 0; i < W; ++i) {
                    image[size_t(j) * W + i] = !c.masked || i >= W / 2;
                    body[size_t(j) * W + i] = image[size_t(j) * W + i] && i < shown_cols;
                }
            const auto border = lo_grow(c.shaped ? body : image, W, H, B);
            const auto shadow = lo_grow(border, W + 2 * B, H + 2 * B, R);
            const int opacity = end || !c.faded ? 255 : (n - 1) * 255 / STEPS; // (fade - 1) x 255 / 255
            return [=](int x, int y) {
                uint32_t px = LO_BG;
                const int su = x - (X - B - R), sv = y - (Y - B - R + DIST);
                if (su >= 0 && sv >= 0 && su < W + 2 * B + 2 * R && sv < H + 2 * B + 2 * R &&
                    shadow[size_t(sv) * (W + 2 * B + 2 * R) + su])
                    px = LO_SHADOW;
                const int bu = x - (X - B), bv = y - (Y - B);
                if (opacity > 0 && bu >= 0 && bv >= 0 && bu < W + 2 * B && bv < H + 2 * B &&
                    border[size_t(bv) * (W + 2 * B) + bu])
                    px = lo_blend(LO_BORDER, px, opacity);
                const int i = x - X, j = y - Y;
                if (i >= 0 && j >= 0 && i < W && j < H && body[size_t(j) * W + i]) px = LO_BODY;
                return px;
            };
        };
        const int frames =
            step_all([&](int n) { expect_screen(scene(n), ("frame " + std::to_string(n)).c_str()); });
        EXPECT_EQ(frames, STEPS);
        expect_screen(scene(STEPS + 1), "after the effect");
        EXPECT_EQ(l->border_fade, 0);
        EXPECT_EQ(l->shadow_fade, 0);
        EXPECT_EQ(l->effect_direct, 0); // the held-border flag is gone with the effect
        layers_free_all(nullptr, &pic, 0, 0);
        refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
    }
}

// The straight copy stands in for composition only where that gives the same pixels: every frame of
// both routes equals the composed scene; a plain show composes nothing, a hide composes every piece.
TEST_F(FxLayerOut, StraightCopyEqualsComposition) {
    struct Case {
        const char *what;
        bool hide;
        int transparency;
        bool above;    // a visible layer above overlaps the target
        bool straight; // a plain show: no piece needs composing
    } cases[] = {
        {"show", false, 0, false, true},
        {"hide", true, 0, false, false},
        {"show under a layer", false, 0, true, false},
        {"show with transparency", false, 100, false, false},
    };
    display_services.composite_region = lo_counting_composite;
    fx_family_override = lo_columns;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint32_t>> routes[2];
        int composed[2] = {};
        for (int fast = 0; fast < 2; ++fast) {
            fx_refresh_fast_path = fast;
            qmLayer *l = new_layer(17, 9, c.hide);
            l->transparency = c.transparency;
            if (c.above) {
                add(ox + 10, oy + 2, 20, 3, 0x00CC00);
                fxt::scene_composite(e.state(), d, 0, 0, 100, 100, 0);
                refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
            }
            lo_composes = 0;
            ASSERT_TRUE(command(c.hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                                {{"type", "0"}, {"speed", "3"}, {"async", "1"}})
                            .ok());
            step_all([&](int n) {
                composed[fast] = lo_composes; // the frames' own, before the end redraws the layer
                routes[fast].push_back(screen());
                expect_screen([&](int x, int y) { return fxt::scene_pixel(d, x, y); },
                              ("frame " + std::to_string(n)).c_str());
            });
            asyncdraw_free_all(e.state());
            layers_free_all(nullptr, &pic, 0, 0);
        }
        EXPECT_EQ(routes[0], routes[1]);
        EXPECT_EQ(routes[1].size(), 6u); // count(17, 3, exact)
        if (c.straight)
            EXPECT_EQ(composed[1], 0);
        else
            EXPECT_GT(composed[1], 0);
        EXPECT_GT(composed[0], 0);
    }
}

} // namespace
