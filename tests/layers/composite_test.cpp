// The composite redraw against a reference compositor written here from the rules: the background,
// then each visible layer from back to front, cut to the region and to the picture, drawn exactly at
// transparency 0 (through its mask or alpha channel) and mixed at 255 - transparency otherwise; then
// shadows, borders with their fades, the body of outline shapes, sprites and the composition slots.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "display/display_fixture.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "os/qmos.h"
#include "runtime/services.h"

namespace {

// The sentinel marks pixels that composition must leave alone. Its top byte is 0, so it survives
// the masking in px unchanged.
constexpr int W = 40, H = 30;
constexpr uint32_t SENTINEL = 0x00ABCDEF;

// Returns the colour without its top byte. The value for a failed lock has a nonzero top byte, so
// it can never equal a pixel that was read.
uint32_t px(qmBitmap *bm, int x, int y) {
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, LOCK_READONLY, &l)) return 0xDEADBEEF;
    // Rows are pixels_per_row apart, which need not be the bitmap's width.
    const uint32_t v = static_cast<uint32_t *>(l.base)[int64_t(y) * l.pixels_per_row + x];
    unlock_bitmap(&l);
    return v & 0xFFFFFF;
}

void put_pixels(qmBitmap *bm, const std::function<uint32_t(int, int)> &f) {
    qmBitmapLock l = {};
    ASSERT_TRUE(lock_bitmap(bm, 0, &l));
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            static_cast<uint32_t *>(l.base)[int64_t(y) * l.pixels_per_row + x] = f(x, y);
    unlock_bitmap(&l);
}

// Writes a mask with one bit per pixel or an alpha plane with one byte per pixel. In a mask the
// leftmost pixel is the top bit of its byte: x = 10 is byte 1, bit 0x80 >> 2 = 0x20. Bits are set
// or cleared one at a time, so the neighbours in the byte stay.
void put_plane(qmBitmap *bm, const std::function<int(int, int)> &f, bool bits) {
    uint8_t *base;
    int bpr;
    void *t = lock_plane(bm, &base, &bpr, 1);
    ASSERT_TRUE(t);
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++) {
            const int v = f(x, y);
            uint8_t &b = bits ? base[y * bpr + x / 8] : base[y * bpr + x];
            if (!bits)
                b = uint8_t(v);
            else if (v)
                b |= uint8_t(0x80 >> (x % 8));
            else
                b &= uint8_t(~(0x80 >> (x % 8)));
        }
    unlock_plane(t);
}

// --- the reference ---

int ch(uint32_t c, int shift) {
    return int(c >> shift & 255);
}
// d + floor((s - d) w / 256) per channel; 255 gives s
uint32_t blend(uint32_t s, uint32_t d, int w) {
    // The division by 256 would never quite reach s: from 0 to 255 at w = 255 it gives 254. Full
    // weight is therefore a case of its own.
    if (w >= 255) return s;
    uint32_t out = 0;
    for (int shift : {16, 8, 0})
        out |= uint32_t(ch(d, shift) + int(std::floor(double(ch(s, shift) - ch(d, shift)) * w / 256.0)))
               << shift;
    return out;
}
// s + floor((d - s) (255 - level) / 256) per channel
uint32_t mix(uint32_t s, uint32_t d, int level) {
    // This starts from s where blend starts from d, and since floor rounds down in both, the
    // results can differ by one. For s = 255, d = 0 and level 128, mix gives 255 + floor(-126.5) =
    // 128, while blend gives floor(127.5) = 127.
    uint32_t out = 0;
    for (int shift : {16, 8, 0})
        out |= uint32_t(ch(s, shift) +
                        int(std::floor(double(ch(d, shift) - ch(s, shift)) * (255 - level) / 256.0)))
               << shift;
    return out;
}

// The random scenes cast rng() % 3 to this type, so the values must stay 0 to 2 without gaps.
enum Kind { PLAIN, MASKED, ALPHA };

// One layer as the reference sees it, in picture coordinates. pixels holds w * h colours row by
// row; plane has the same layout and is empty for PLAIN.
struct RefLayer {
    int x, y, w, h;
    Kind kind;
    int transparency;
    // Cleared for layers that the scene hides, so the reference skips them as composition must.
    bool drawn = true;
    std::vector<uint32_t> pixels;
    std::vector<int> plane; // mask bits or alpha values
    // the pixel over d, by the rules of transparency and planes
    uint32_t over(int u, int v, uint32_t d) const {
        const uint32_t s = pixels[size_t(v) * w + u];
        // A layer without a plane counts as opaque everywhere.
        const int t = transparency, p = plane.empty() ? 255 : plane[size_t(v) * w + u];
        // Fully transparent layers must return d before any arithmetic, because mix at level 0
        // does not give d exactly: s = 0 and d = 255 would come out as 254.
        if (t >= 255) return d;
        if (kind == ALPHA) {
            // The layer's opacity scales the alpha value and the division truncates: p = 200 at
            // transparency 60 gives 200 * 195 / 255 = 152.
            const int a = t == 0 ? p : p * (255 - t) / 255;
            return a == 0 ? d : blend(s, d, a);
        }
        if (kind == MASKED && !p) return d;
        // Transparency 0 copies the colour exactly; otherwise mix takes the opacity, not the
        // transparency.
        return t == 0 ? s : mix(s, d, 255 - t);
    }
};

// A rectangle in picture coordinates. It may reach beyond the picture, as the users of it clip.
struct Region {
    int x, y, w, h;
};

// Builds the whole expected work buffer. The layers are given from back to front, and each one is
// put over the result of those before it.
std::vector<uint32_t> reference(const std::vector<uint32_t> &bg, const std::vector<RefLayer> &layers,
                                Region r) {
    // Pixels outside the region keep the sentinel, so anything composition paints beyond the
    // region shows up as a difference.
    std::vector<uint32_t> out(size_t(W) * H, SENTINEL);
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, H); y++)
        for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, W); x++) {
            uint32_t c = bg[size_t(y) * W + x];
            for (const RefLayer &l : layers)
                if (l.drawn && x >= l.x && x < l.x + l.w && y >= l.y && y < l.y + l.h)
                    c = l.over(x - l.x, y - l.y, c);
            out[size_t(y) * W + x] = c;
        }
    return out;
}

// --- the scene: a display with a picture, its background buffer, work buffer and layers ---

struct Composite : DisplayTest {
    displayarrayinfo *d = nullptr;
    qmBGPic pic = {};
    std::vector<uint32_t> bg;
    std::vector<qmLayer *> layers;
    // The seed is fixed and the fixture is new for each test, so a failing scene comes back when
    // the same build runs again.
    std::mt19937 rng{11};

    void SetUp() override {
        DisplayTest::SetUp();
        d = make(1, W, H);
        current_display = d;
        draw_globals = {PALETTEMODE_REMAP, 0, 0, 0, nullptr};
        gfx_alpha_intensity = -1;
        pic.shown_width = pic.logical_width = W, pic.shown_height = pic.logical_height = H;
        pic.transparent_pen = -1;
        list_init(&pic.layers);
        d->bgpic = &pic;
        d->back_bitmap = alloc_bitmap(W, H, 0, nullptr);
        d->work_bitmap = alloc_bitmap(W, H, 0, nullptr);
        bg.resize(size_t(W) * H);
        for (auto &c : bg)
            c = rng() & 0xFFFFFF;
        // The back buffer and bg hold the same pixels: composition reads the first, the reference
        // the second.
        put_pixels(d->back_bitmap, [&](int x, int y) { return bg[size_t(y) * W + x]; });
        clear_work();
    }
    // Frees the layers made by add. Only shown_state is released, because the source and logical
    // states are either the same record or one that the test owns. Tests also call this between
    // cases, so it has to leave an empty picture that add can fill again.
    void TearDownLayers() {
        for (qmLayer *l : layers) {
            qmLayerState *s = l->shown_state;
            free_image_parts(&s->images.bitmap, &s->images.mask, &s->images.alpha, &s->images.chunky,
                             nullptr);
            // These planes are not made by add; they are present only when composition gave the
            // layer a border or a shadow.
            if (s->border_alpha) free_alpha(s->border_alpha);
            if (s->shadow_alpha) free_alpha(s->shadow_alpha);
            qmos_free(s);
            delete l;
        }
        layers.clear();
        // The layers were deleted without being unlinked, so the list still points to freed nodes
        // until it is set up again.
        list_init(&pic.layers);
    }
    void TearDown() override {
        TearDownLayers();
        // The picture is a member of this fixture, so the display lets go of it before the base
        // class tears down.
        d->bgpic = nullptr;
        current_display = nullptr;
        // Tests install their own callbacks here, some of which refer to bitmaps that are freed by
        // now, so none may reach the next test.
        composite_services = {};
        draw_globals = {PALETTEMODE_REMAP, 0, 0, 0, nullptr};
        draw_image_shutdown();
        DisplayTest::TearDown();
    }
    void clear_work() {
        put_pixels(d->work_bitmap, [](int, int) { return SENTINEL; });
    }

    // A layer of random pixels with its planes; the reference record comes back.
    RefLayer add(int x, int y, int w, int h, Kind kind, int transparency, int type = OBJ_BRUSH) {
        RefLayer r{x, y, w, h, kind, transparency, true, {}, {}};
        r.pixels.resize(size_t(w) * h);
        for (auto &c : r.pixels)
            c = rng() & 0xFFFFFF;
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        s->images.bitmap = alloc_bitmap(w, h, 0, nullptr);
        put_pixels(s->images.bitmap, [&](int u, int v) { return r.pixels[size_t(v) * w + u]; });
        if (kind != PLAIN) {
            r.plane.resize(size_t(w) * h);
            // Alpha values lean towards the ends, where drawing has special cases: a third are
            // 255, two ninths are 0 and the rest are random bytes. Mask values are 0 or 1 with
            // equal chance.
            for (auto &p : r.plane)
                p = kind == MASKED ? int(rng() % 2)
                                   : int(rng() % 3 == 0   ? 255
                                         : rng() % 3 == 0 ? 0
                                                          : rng() % 256);
            qmBitmap *plane = kind == MASKED ? alloc_mask(s->images.bitmap, w, h, 1, nullptr, 0)
                                             : alloc_alpha(w, h, 1, nullptr, 0);
            put_plane(
                plane, [&](int u, int v) { return r.plane[size_t(v) * w + u]; }, kind == MASKED);
            (kind == MASKED ? s->images.mask : s->images.alpha) = plane;
        }
        // The given position equals the shown one, since the layer is set up as if no scaling
        // applied.
        s->x = s->given_x = x, s->y = s->given_y = y, s->width = w, s->height = h;
        auto *l = new qmLayer{};
        l->content_type = type;
        l->transparency = transparency;
        l->palette_mode = PALETTEMODE_REMAP, l->draw_pen = -1, l->transparent_pen = -1;
        // The other elements are zero from the initialiser, which leaves the identity matrix.
        l->options.matrix[0] = l->options.matrix[3] = 1;
        // All three states share one record, so it may be freed only once.
        l->source_state = l->logical_state = l->shown_state = s;
        // The tail is the front of the picture, so the order of add calls matches the back to
        // front order the reference expects. The cast relies on the list node lying at the start
        // of qmLayer.
        list_add_tail(&pic.layers, reinterpret_cast<qmos_Node *>(l));
        // Tests reach the new layer through layers.back() to change what add leaves at its
        // default.
        layers.push_back(l);
        return r;
    }

    std::vector<uint32_t> work() {
        std::vector<uint32_t> out(size_t(W) * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                out[size_t(y) * W + x] = px(d->work_bitmap, x, y);
        return out;
    }
};

// Reports the first difference only, as x,y in decimal and the two colours in hex. Index 85 is
// pixel 5,2, since 85 = 2 * 40 + 5.
void expect_same(const std::vector<uint32_t> &got, const std::vector<uint32_t> &want, const char *what) {
    for (int i = 0; i < W * H; i++)
        if (got[i] != want[i]) {
            ADD_FAILURE() << what << ": first difference at " << i % W << "," << i / W << ": " << std::hex
                          << got[i] << " for " << want[i];
            return;
        }
}

} // namespace

TEST_F(Composite, RandomScenesMatchTheReference) {
    // Zero is listed three times so that exact drawing is common. 1 and 254 lie right next to the
    // two ends, where a mix must not be taken for a copy or a skip.
    const int transparencies[] = {0, 0, 0, 1, 60, 128, 254, 255};
    for (int round = 0; round < 12; round++) {
        std::vector<RefLayer> ref;
        const int n = 1 + int(rng() % 5);
        for (int i = 0; i < n; i++) {
            const int w = 1 + int(rng() % 18), h = 1 + int(rng() % 14);
            // x runs from -8 to 41 and y from -8 to 31, so layers can cross each edge of the
            // picture or miss it altogether.
            const int x = int(rng() % (W + 10)) - 8, y = int(rng() % (H + 10)) - 8;
            ref.push_back(add(x, y, w, h, Kind(rng() % 3), transparencies[rng() % 8]));
            // The flag is set in the layer and in the reference record alike; with only one of
            // them the two images would disagree.
            if (rng() % 6 == 0) layers.back()->hidden = 1, ref.back().drawn = false;
        }
        // The corner always lies inside the picture, because composition refuses a negative one,
        // while the size may reach past the right and bottom edges.
        const Region r = {int(rng() % W), int(rng() % H), 1 + int(rng() % 50), 1 + int(rng() % 40)};
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, r.x, r.y, r.w, r.h, 0);
        expect_same(work(), reference(bg, ref, r), "scene");
        // the next round starts from no layers
        TearDownLayers();
    }
}

TEST_F(Composite, TransparencyEndsRegionsAndSkippedLayers) {
    struct Case {
        int transparency;
        Kind kind;
    } cases[] = {{255, PLAIN}, {255, ALPHA}, {255, MASKED}, {0, PLAIN}, {0, MASKED}, {0, ALPHA}};
    // At 255 the background must come through unchanged for every kind, and at 0 the colours must
    // arrive without rounding.
    for (const Case &c : cases) {
        const RefLayer r = add(4, 3, 20, 12, c.kind, c.transparency);
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, 0);
        expect_same(work(), reference(bg, {r}, {0, 0, W, H}), "transparency end");
        TearDownLayers();
    }
    // a region that touches no layer repaints the background alone
    add(0, 0, 5, 5, PLAIN, 0);
    clear_work();
    composite_region(nullptr, d, &pic, nullptr, 10, 10, 8, 8, 0);
    expect_same(work(), reference(bg, {}, {10, 10, 8, 8}), "background only");
    // a negative corner or an empty size draws nothing
    clear_work();
    // A negative corner refuses the whole region instead of clipping it: columns 0 to 6 lie inside
    // the picture and still keep the sentinel.
    composite_region(nullptr, d, &pic, nullptr, -1, 0, 8, 8, 0);
    composite_region(nullptr, d, &pic, nullptr, 0, 0, 0, 8, 0);
    expect_same(work(), std::vector<uint32_t>(size_t(W) * H, SENTINEL), "nothing");
    // layers without content, hidden or held back are never drawn
    TearDownLayers();
    // Each of the three layers covers the whole picture, so one drawn by mistake would show in the
    // comparison.
    add(0, 0, W, H, PLAIN, 0, OBJ_NOOBJECT);
    add(0, 0, W, H, PLAIN, 0);
    layers.back()->held_back = 1;
    add(0, 0, W, H, ALPHA, 0);
    layers.back()->hidden = 1;
    clear_work();
    composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, 0);
    expect_same(work(), reference(bg, {}, {0, 0, W, H}), "skipped layers");
    qmImageSet set;
    const uint32_t *palette;
    int depth, pen, w, h;
    // The first layer has content type OBJ_NOOBJECT, so asking for its image fails even though its
    // state holds a bitmap.
    EXPECT_EQ(layer_get_image(nullptr, layers[0], layers[0]->shown_state, -1, 3, &set, &palette, &depth, &pen,
                              &w, &h),
              1055);
}

namespace {

// make_shadow_alpha stand-in: a solid plane of the level, grown by the radius; records the level.
int shadow_level = -1;
qmBitmap *solid_shadow(qmBitmap *, qmBitmap *, qmBitmap *, int, int, int, int w, int h, double radius, double,
                       int value, int, int) {
    shadow_level = value;
    const int r = int(radius);
    // A layer of 6 by 4 with radius 1 gets a plane of 8 by 6. Because every value in it is the
    // same, the test can work out the result without knowing how real shadows fall off.
    qmBitmap *a = alloc_alpha(w + 2 * r, h + 2 * r, 0, nullptr, 0);
    fill_plane_rect(a, 0, 0, a->width, a->height, value);
    return a;
}

// Paints the rectangle with f(x, y, c) over the expected image.
void paint(std::vector<uint32_t> &img, int x, int y, int w, int h,
           const std::function<uint32_t(int, int, uint32_t)> &f) {
    // The rectangle is cut to the picture, and a negative width or height paints nothing. f
    // receives what earlier calls left, so calls must be made from back to front.
    for (int v = std::max(y, 0); v < std::min(y + h, H); v++)
        for (int u = std::max(x, 0); u < std::min(x + w, W); u++)
            img[size_t(v) * W + u] = f(u, v, img[size_t(v) * W + u]);
}

} // namespace

TEST_F(Composite, ShadowLevelAndPlace) {
    composite_services.make_shadow_alpha = solid_shadow;
    // a display that scales its layers by 2 (the picture's shown states are set up at that scale here)
    d->layer_scale = 1;
    d->scaled_width = 2 * W, d->scaled_height = 2 * H;
    d->scale_x = d->scale_y = 2.0;
    // The top byte of the colour is its transparency: 0x80 is 128, which leaves the level 255 -
    // 128 = 127. A fade of 0 leaves the level alone, and any other value counts one less, so 129
    // scales by 128 / 255. In pen mode the top byte is ignored and the level is 255.
    struct Case {
        uint32_t colour;
        int palette_mode, fade, level;
    } cases[] = {{0x80000000, PALETTEMODE_REMAP, 0, 127},
                 {0x80000000, PALETTEMODE_REMAP, 129, 63}, // trunc(128 / 255 x 127)
                 {0x80102030, PALETTEMODE_PEN, 0, 255}};
    for (const Case &c : cases) {
        RefLayer body = add(10, 5, 6, 4, PLAIN, 0);
        qmLayer *l = layers.back();
        // the shown state is a record of its own, as on a display that scales its layers
        qmLayerState logical = *l->shown_state;
        // This record lives on the stack of one pass through the loop, so the layers are torn down
        // before the pass ends. The teardown does not free it because it releases the shown state
        // only.
        l->source_state = l->logical_state = &logical;
        l->palette_mode = c.palette_mode, l->shadow_fade = c.fade;
        l->shadow = {1, c.colour, 0, 4, SHDWSOUTH, 1.0, 1.0};
        shadow_level = -1;
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, 0);
        EXPECT_EQ(shadow_level, c.level);
        // size 4 at scale 2 lies 8 pixels below, grown by the radius 1 on every side
        auto want = reference(bg, {}, {0, 0, W, H});
        // The corner is x = 10 - 1 = 9 and y = 5 + 8 - 1 = 12, and the size is 6 + 2 by 4 + 2. The
        // offset is scaled by 2, but the radius is not.
        paint(want, 9, 12, 8, 6,
              [&](int, int, uint32_t p) { return blend(c.colour & 0xFFFFFF, p, c.level); });
        paint(want, 10, 5, 6, 4, [&](int u, int v, uint32_t p) { return body.over(u - 10, v - 5, p); });
        expect_same(work(), want, "shadow");
        TearDownLayers();
    }
}

// The border's opacity is 255 less the top byte of its colour. A nonzero fade multiplies it by
// (fade - 1) times the layer's opacity over 255, truncated at each division: the last case gives
// 128 * 200 / 255 = 100, then 191 * 100 / 255 = 74.
TEST_F(Composite, BorderFadeAndOpacity) {
    struct Case {
        uint32_t colour;
        int fade, transparency, alpha;
    } cases[] = {
        {0x00FF0000, 256, 100, 155}, // (256 - 1) x (255 - 100) / 255
        {0x00FF0000, 0, 0, 255},
        {0x4000FF00, 0, 0, 191}, // the colour's top byte is its transparency
        {0x4000FF00, 129, 55, 191 * (128 * 200 / 255) / 255},
    };
    for (const Case &c : cases) {
        RefLayer body = add(10, 8, 8, 6, PLAIN, c.transparency);
        qmLayer *l = layers.back();
        // Size 2 puts the border's corner at 10 - 2, 8 - 2 and makes it 8 + 4 by 6 + 4.
        l->border = {1, c.colour, 2, 0};
        l->border_fade = c.fade;
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, 0);
        auto want = reference(bg, {}, {0, 0, W, H});
        paint(want, 8, 6, 12, 10,
              [&](int, int, uint32_t p) { return blend(c.colour & 0xFFFFFF, p, c.alpha); });
        // The border is painted as a full rectangle with the body over it, not as a ring. With a
        // transparent body the border colour therefore shows through the inside as well.
        paint(want, 10, 8, 8, 6, [&](int u, int v, uint32_t p) { return body.over(u - 10, v - 8, p); });
        expect_same(work(), want, "border");
        TearDownLayers();
    }
}

// The border of palette pixels: under palette output it takes the colour of its pen at full opacity,
// under RGB output the border colour with its transparency; the geometric filters then reshape it.
TEST_F(Composite, BorderColourOfPalettePixelsAndGeometricFilters) {
    // Entry 7 is the border pen used below, and its colour differs from the border colour, so the
    // result tells which of the two was taken.
    uint32_t palette[256] = {};
    palette[7] = 0x00ABCDEF;
    pic.palette = palette;
    // Static, because a lambda stored in a plain function pointer cannot capture a local variable.
    static int filtered = 0;
    filtered = 0;
    // Replaces the plane with one of the same size at level 9, a value no other case produces. The
    // callback owns the plane it receives, so it frees the old one before handing back the new
    // one.
    composite_services.geometric_filters = [](qmVmState *, qmLayer *, qmBitmap **plane) {
        filtered++;
        qmBitmap *out = alloc_alpha((*plane)->width, (*plane)->height, 0, nullptr, 0);
        fill_plane_rect(out, 0, 0, out->width, out->height, 9);
        free_alpha(*plane);
        *plane = out;
    };
    // Under RGB output 0x80FF0000 gives 255 - 128 = 127. The filtered case has the same colour,
    // but its level comes from the replaced plane.
    const struct {
        bool palette_output, geometric;
        uint32_t pen_colour;
        int level;
    } cases[] = {
        {true, false, 0xABCDEF, 255},
        {false, false, 0xFF0000, 127},
        {false, true, 0xFF0000, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.palette_output ? "palette output" : c.geometric ? "filtered" : "RGB output");
        // A pen buffer on the display is what makes its output a palette output.
        if (c.palette_output) d->work_pens = alloc_chunky(W, H, 0);
        add(10, 8, 6, 4, PLAIN, 0);
        qmLayer *l = layers.back();
        qmLayerState *s = l->shown_state;
        // The layer changes from RGB pixels to pens. The pointer is cleared after freeing so that
        // the teardown does not free the bitmap a second time.
        free_bitmap(s->images.bitmap);
        s->images.bitmap = nullptr;
        s->images.chunky = alloc_chunky(6, 4, 1); // pixels of pen 0, no transparent pen
        l->border = {1, 0x80FF0000, 2, 7};
        l->geometric_filters = c.geometric;
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_EQ(layer_border_image(nullptr, d, &pic, l, s, &x, &y, &w, &h), 1);
        // Size 2 around a layer of 6 by 4 at 10,8 starts at 8,6 and measures 10 by 8.
        EXPECT_EQ((std::array<int, 4>{x, y, w, h}), (std::array<int, 4>{8, 6, 10, 8}));
        EXPECT_EQ(uint32_t(s->border_pen), c.pen_colour);
        ASSERT_NE(s->border_alpha, nullptr);
        uint8_t *a = nullptr;
        int bpr = 0;
        void *token = lock_plane(s->border_alpha, &a, &bpr, 0);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(a[0], c.level);
        // Row 3, column 5 of the plane lies under the layer itself, which covers columns 2 to 7
        // and rows 2 to 5. The border is thus solid there too, as it is at the outer corner.
        EXPECT_EQ(a[3 * bpr + 5], c.level);
        unlock_plane(token);
        EXPECT_EQ(filtered, c.geometric ? 1 : 0);
        filtered = 0;
        TearDownLayers();
        // The next case may be one of RGB output, so the pen buffer must not stay on the display.
        if (d->work_pens) free_chunky(d->work_pens);
        d->work_pens = nullptr;
    }
    // The palette is a local array, while the picture lives on until the fixture is torn down.
    pic.palette = nullptr;
}

TEST_F(Composite, UnfilledShapeWithItsBorderColourDrawsTheBorderOnly) {
    // Static so that the callback, which captures nothing, can read the colour of the current
    // pass.
    static uint32_t shape_colour;
    composite_services.unfilled_shape = [](const qmLayer *, const qmLayerState *, uint32_t *colour,
                                           int *pen) {
        *colour = shape_colour, *pen = 0;
        return 1;
    };
    // The first colour equals the border's, so the body is left out and the border's solid
    // rectangle remains. The second differs, so the body is drawn over the border as for an
    // ordinary layer.
    for (uint32_t colour : {0x00FF0000u, 0x0000FF00u}) {
        shape_colour = colour;
        RefLayer body = add(5, 5, 10, 8, PLAIN, 0, OBJ_BOX);
        layers.back()->border = {1, 0x00FF0000, 1, 0};
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, 0);
        auto want = reference(bg, {}, {0, 0, W, H});
        // Size 1 around 5,5 with 10 by 8 gives 4,4 with 12 by 10. The colour's top byte is 0, so
        // the border is opaque and replaces the background.
        paint(want, 4, 4, 12, 10, [](int, int, uint32_t) { return 0xFF0000u; });
        if (colour != 0x00FF0000u)
            paint(want, 5, 5, 10, 8, [&](int u, int v, uint32_t p) { return body.over(u - 5, v - 5, p); });
        expect_same(work(), want, colour == 0x00FF0000u ? "outline only" : "filled");
        TearDownLayers();
    }
}

TEST_F(Composite, SpritesOnTopAndTheFlags) {
    static qmBitmap *sprite;
    // The image callback only lends this bitmap, so the same one serves all cases and the test
    // frees it at the end.
    sprite = alloc_bitmap(4, 4, 0, nullptr);
    fill_bitmap_rect(sprite, 0, 0, 4, 4, 0x0000FF);
    composite_services.sprite_image = [](qmShownEntry *, qmCompositeSprite *out) {
        out->set.bitmap = sprite, out->width = 4, out->height = 4;
        return 1;
    };
    qmShownEntry entry = {};
    entry.x = 2, entry.y = 2, entry.width = 4, entry.height = 4, entry.visible = 1;
    pic.shown_list = &entry;
    RefLayer layer = add(0, 0, 10, 10, PLAIN, 0);
    // Each case tells which parts may appear. The two sprite flags paint neither background nor
    // layers, so the sentinel stays around the sprite. A visible value of 0 keeps the sprite out
    // under COMPOSE_VISIBLE_SPRITES, and -1 keeps it out without any flag.
    struct Case {
        int flags, visible;
        bool background, layers, sprite;
    } cases[] = {
        {0, 1, true, true, true},
        {COMPOSE_LAYERS_ONLY, 1, true, true, false},
        {COMPOSE_SPRITES_ONLY, 1, false, false, true},
        {COMPOSE_VISIBLE_SPRITES, 0, false, false, false},
        {COMPOSE_VISIBLE_SPRITES, 1, false, false, true},
        {0, -1, true, true, false},
        {COMPOSE_BACKGROUND_ONLY, 1, true, false, false},
    };
    for (const Case &c : cases) {
        entry.visible = c.visible;
        clear_work();
        composite_region(nullptr, d, &pic, nullptr, 0, 0, W, H, c.flags);
        // Starts from the sentinel because not all flags repaint the background.
        std::vector<uint32_t> want(size_t(W) * H, SENTINEL);
        if (c.background) want = reference(bg, {}, {0, 0, W, H});
        if (c.layers)
            paint(want, 0, 0, 10, 10, [&](int u, int v, uint32_t p) { return layer.over(u, v, p); });
        if (c.sprite) paint(want, 2, 2, 4, 4, [](int, int, uint32_t) { return 0x0000FFu; });
        expect_same(work(), want, "sprite flags");
    }
    // The entry is a local variable, so the picture must let go of it before the test returns.
    pic.shown_list = nullptr;
    free_bitmap(sprite);
}

TEST_F(Composite, TheSlotsComposeTheDisplaysPicture) {
    RefLayer layer = add(3, 3, 12, 9, ALPHA, 0);
    // The tests above call composite_region directly; here the same work is reached through the
    // slots that the redraw and display modules use.
    ASSERT_TRUE(redraw_services.composite_full);
    ASSERT_TRUE(display_services.composite_region);
    clear_work();
    redraw_services.composite_full(nullptr, d, 0);
    expect_same(work(), reference(bg, {layer}, {0, 0, W, H}), "full");
    clear_work();
    // The slot takes no picture, so it has to use the one set on the display. The region of 3 by 2
    // lies wholly inside the layer, and the pixels around it must keep the sentinel.
    display_services.composite_region(nullptr, d, 5, 4, 3, 2, 0);
    expect_same(work(), reference(bg, {layer}, {5, 4, 3, 2}), "region");
}

TEST_F(Composite, LayerImageChoice) {
    add(0, 0, 4, 4, PLAIN, 0);
    qmLayer *l = layers.back();
    qmLayerState *s = l->shown_state;
    qmBitmap *own = s->images.bitmap;
    // Three separate bitmaps, so comparing pointers is enough to tell which set was chosen; their
    // pixels are never looked at.
    qmBitmap *transformed = alloc_bitmap(4, 4, 0, nullptr), *filtered = alloc_bitmap(4, 4, 0, nullptr);
    uint32_t layer_palette[256] = {}, filtered_palette[256] = {};
    // Flag 1 allows the filtered set and flag 2 the transformed one, so 3 allows both. When both
    // are present and allowed, geometric decides: the filtered set with geometric filters, the
    // transformed set without.
    struct Case {
        bool has_transformed, has_filtered, geometric, own_palette;
        int flags;
        qmBitmap *want;
        bool want_layer_palette;
    } cases[] = {
        {false, false, false, false, 3, own, false},
        {true, false, false, false, 3, transformed, false},
        {true, false, false, false, 1, own, false},        // the transformed set only with flag 2
        {true, true, false, false, 3, transformed, false}, // colour filters: the transformed set wins
        {true, true, true, false, 3, filtered, false},     // geometric filters: the filtered set
        {false, true, false, false, 3, filtered, false},
        {false, true, false, false, 2, own, false},     // the filtered set only with flag 1
        {false, false, false, true, 3, own, true},      // the layer's palette overrides
        {false, true, false, true, 3, filtered, false}, // but not for filtered images
    };
    for (const Case &c : cases) {
        s->transformed.bitmap = c.has_transformed ? transformed : nullptr;
        s->filtered.bitmap = c.has_filtered ? filtered : nullptr;
        // Set in every case, so a filtered image has a palette of its own to return in place of
        // the layer's.
        s->filtered_palette = filtered_palette;
        l->geometric_filters = c.geometric;
        l->own_palette = c.own_palette ? layer_palette : nullptr;
        qmImageSet set;
        const uint32_t *palette;
        int depth, pen, w, h;
        ASSERT_EQ(layer_get_image(nullptr, l, s, -1, c.flags, &set, &palette, &depth, &pen, &w, &h), 0);
        // The pointer difference is the index of the case and is printed on failure.
        EXPECT_EQ(set.bitmap, c.want) << (&c - cases);
        EXPECT_EQ(palette == layer_palette, c.want_layer_palette) << (&c - cases);
        EXPECT_EQ(w, 4);
    }
    // The bitmaps are freed next and the palettes are locals, so the state and the layer must drop
    // them before the teardown looks at the image sets.
    s->transformed = {}, s->filtered = {}, s->filtered_palette = nullptr, l->own_palette = nullptr;
    free_bitmap(transformed), free_bitmap(filtered);

    // a state without images of its own asks the source object; a video without a frame has none
    static qmBitmap *object_image;
    object_image = alloc_bitmap(3, 2, 0, nullptr);
    // Plays a source that has frame 5 only. Other frames fail with 1041, a code distinct from the
    // 1055 of the layer code, so the test can tell who refused.
    composite_services.source_images = [](qmVmState *, qmLayer *, int frame, qmImageSet *set,
                                          const uint32_t **, int *, int *pen, int *w, int *h) {
        if (frame != 5) return 1041;
        set->bitmap = object_image, *pen = 7, *w = 3, *h = 2;
        return 0;
    };
    // With no image in the state the source is asked instead. The bitmap is kept in own and put
    // back at the end, so that the teardown frees it.
    s->images.bitmap = nullptr;
    qmImageSet set;
    const uint32_t *palette;
    int depth, pen, w, h;
    EXPECT_EQ(layer_get_image(nullptr, l, s, 5, 3, &set, &palette, &depth, &pen, &w, &h), 0);
    EXPECT_EQ(set.bitmap, object_image);
    EXPECT_EQ(pen, 7);
    // The source's error is passed on unchanged.
    EXPECT_EQ(layer_get_image(nullptr, l, s, 2, 3, &set, &palette, &depth, &pen, &w, &h), 1041);
    l->content_type = OBJ_VIDEO;
    // The source would answer frame 5 with success, so this error shows that a video layer is
    // refused without using the source's answer.
    EXPECT_EQ(layer_get_image(nullptr, l, s, 5, 3, &set, &palette, &depth, &pen, &w, &h), 1055);
    s->images.bitmap = own;
    free_bitmap(object_image);
}

namespace {

// A sprite of random pixels with an alpha channel (or a mask), as the shown list's image lookup
// gives it; the reference record holds the same pixels.
struct FastPathSprite {
    // Holds the position, size, kind and pixels that the expected image is computed from.
    RefLayer ref;
    qmBitmap *bitmap = nullptr, *plane = nullptr;
    // Null for sprites without a clip region. Otherwise it is in picture coordinates and belongs
    // to this record.
    qmClipRegion *clip = nullptr;
    // Linked into the picture's shown list, so the record must stay at its address until the list
    // is cleared.
    qmShownEntry entry = {};
};

// The caller releases the result with free_fast_path_sprite. Transparency is fixed at 0, so the
// plane alone decides how the pixels mix.
FastPathSprite *make_fast_path_sprite(std::mt19937 &rng, int x, int y, int w, int h, Kind kind) {
    auto *s = new FastPathSprite;
    s->ref = RefLayer{x, y, w, h, kind, 0, true, {}, {}};
    s->ref.pixels.resize(size_t(w) * h);
    for (auto &c : s->ref.pixels)
        c = rng() & 0xFFFFFF;
    s->ref.plane.resize(size_t(w) * h);
    // A quarter of the alpha values are 0 and three sixteenths are 255, so skipped, copied and
    // blended pixels lie next to each other within a row.
    for (auto &p : s->ref.plane)
        p = kind == MASKED ? int(rng() % 2) : int(rng() % 4 == 0 ? 0 : rng() % 4 == 0 ? 255 : rng() % 256);
    s->bitmap = alloc_bitmap(w, h, 0, nullptr);
    put_pixels(s->bitmap, [&](int u, int v) { return s->ref.pixels[size_t(v) * w + u]; });
    s->plane = kind == MASKED ? alloc_mask(s->bitmap, w, h, 1, nullptr, 0) : alloc_alpha(w, h, 1, nullptr, 0);
    put_plane(
        s->plane, [&](int u, int v) { return s->ref.plane[size_t(v) * w + u]; }, kind == MASKED);
    s->entry.x = x, s->entry.y = y, s->entry.width = w, s->entry.height = h;
    // The image callback receives only the entry and finds its way back to the record through this
    // pointer.
    s->entry.payload = s;
    return s;
}

// Masks and alpha planes have separate free functions, so the kind decides which one is called.
// Deleting a null clip does nothing.
void free_fast_path_sprite(FastPathSprite *s) {
    free_bitmap(s->bitmap);
    if (s->ref.kind == MASKED)
        free_mask(s->plane);
    else
        free_alpha(s->plane);
    delete s->clip;
    delete s;
}

// Lends the record's bitmaps, which composition must not free. The plane goes into the slot of its
// kind, and that slot decides whether the sprite counts as masked or as having alpha.
int fast_path_sprite_image(qmShownEntry *e, qmCompositeSprite *out) {
    const auto *s = static_cast<const FastPathSprite *>(e->payload);
    out->set.bitmap = s->bitmap;
    (s->ref.kind == MASKED ? out->set.mask : out->set.alpha) = s->plane;
    out->width = s->ref.w, out->height = s->ref.h;
    out->clip = s->clip;
    return 1;
}

} // namespace

// Sprites with alpha channels take composition's fast paths (the first one blended straight over the
// background, the others without the central draw routine's dispatch); the pixels equal the blend
// formula over the background, computed here, and what the general path gives, whatever the sprites'
// places (partly in the region, over the picture's edges, overlapping), whatever lies between (a layer),
// and for the cases that fall back (a mask first, a clip region, a palette background).
TEST_F(Composite, SpriteFastPathsGiveTheBlendOfTheFormula) {
    struct Spec {
        int x, y, w, h;
        Kind kind;
        bool clipped;
    };
    struct Scene {
        const char *name;
        // In the first scene the region is the union of the sprite's old and new places: 12 wide,
        // moved from x = 10 to 12, it covers columns 10 to 23, which is 14.
        Region region;
        std::vector<Spec> sprites;
        bool layer, palette_background;
    } scenes[] = {
        {"moved by two pixels", {10, 8, 14, 12}, {{12, 8, 12, 12, ALPHA, false}}, false, false},
        {"inside a larger region", {2, 3, 30, 20}, {{9, 7, 12, 10, ALPHA, false}}, false, false},
        {"over the top left edge", {0, 0, 12, 10}, {{-5, -3, 12, 10, ALPHA, false}}, false, false},
        {"over the bottom right edge", {30, 20, 10, 10}, {{31, 22, 16, 16, ALPHA, false}}, false, false},
        {"region beyond the picture", {28, 18, 30, 30}, {{29, 19, 8, 8, ALPHA, false}}, false, false},
        {"overlapping",
         {0, 0, W, H},
         {{4, 4, 16, 12, ALPHA, false}, {10, 8, 16, 12, ALPHA, false}, {14, 2, 9, 20, ALPHA, false}},
         false,
         false},
        {"one outside, one inside",
         {0, 0, 20, 15},
         {{25, 20, 8, 8, ALPHA, false}, {3, 3, 8, 8, ALPHA, false}},
         false,
         false},
        {"a mask first",
         {0, 0, W, H},
         {{2, 2, 14, 10, MASKED, false}, {8, 6, 14, 10, ALPHA, false}},
         false,
         false},
        {"a clip region",
         {0, 0, W, H},
         {{5, 5, 20, 16, ALPHA, true}, {12, 3, 10, 10, ALPHA, false}},
         false,
         false},
        {"a layer between", {0, 0, W, H}, {{5, 5, 20, 16, ALPHA, false}}, true, false},
        {"palette background", {0, 0, W, H}, {{5, 5, 20, 16, ALPHA, false}}, false, true},
    };
    composite_services.sprite_image = fast_path_sprite_image;
    for (const Scene &sc : scenes) {
        std::vector<RefLayer> under;
        if (sc.layer) under.push_back(add(8, 6, 12, 10, ALPHA, 0));
        qmBitmap *pens = nullptr;
        if (sc.palette_background) {
            pens = alloc_chunky(W, H, 1);
            // The colours in the back buffer stay as they are, so the expected image does not
            // change; the pens only steer composition away from the fast path.
            d->back_pens = pens;
        }
        std::vector<FastPathSprite *> sprites;
        // link points to the place where the next entry goes, so the list keeps the order of the
        // specs, back to front. The entries start zeroed, which ends the list after the last one.
        qmShownEntry **link = &pic.shown_list;
        for (const Spec &sp : sc.sprites) {
            FastPathSprite *s = make_fast_path_sprite(rng, sp.x, sp.y, sp.w, sp.h, sp.kind);
            // The clip lies strictly inside the sprite: 5,5 with 20 by 16 gives 8,7 with 13 by 11,
            // so pixels are cut on all four sides.
            if (sp.clipped)
                s->clip =
                    new qmClipRegion{{}, nullptr, sp.x + 3, sp.y + 2, sp.w - 7, sp.h - 5, nullptr, 0, 0, 0};
            *link = &s->entry, link = &s->entry.next;
            sprites.push_back(s);
        }
        const Region r = sc.region;
        // Background and layers come first, as sprites lie on top of every layer.
        auto want = reference(bg, under, r);
        for (const FastPathSprite *s : sprites) {
            Region c = {s->ref.x, s->ref.y, s->ref.w, s->ref.h};
            if (s->clip) c = {s->clip->x, s->clip->y, s->clip->width, s->clip->height};
            // The painted part is where the region meets the sprite or its clip. For the sprite at
            // -5,-3 this starts at 0,0 and is 7 by 7. A sprite outside the region gives a negative
            // size, for which paint does nothing.
            const int x0 = std::max(r.x, c.x), y0 = std::max(r.y, c.y);
            paint(want, x0, y0, std::min(r.x + r.w, c.x + c.w) - x0, std::min(r.y + r.h, c.y + c.h) - y0,
                  [&](int u, int v, uint32_t p) {
                      // From picture to sprite coordinates: for the sprite at x = -5, picture
                      // column 0 is sprite column 5.
                      const int su = u - s->ref.x, sv = v - s->ref.y;
                      return su < 0 || sv < 0 || su >= s->ref.w || sv >= s->ref.h ? p
                                                                                  : s->ref.over(su, sv, p);
                  });
        }
        // Both settings are held against the same expected image, so the two paths are proved
        // equal to each other as well as to the formula.
        for (bool fast : {true, false}) {
            composite_fast_paths = fast;
            clear_work();
            composite_region(nullptr, d, &pic, nullptr, r.x, r.y, r.w, r.h, 0);
            expect_same(work(), want,
                        (std::string(sc.name) + (fast ? ", fast paths" : ", general path")).c_str());
        }
        // The switch is a global that later tests read, so it goes back to on.
        composite_fast_paths = true;
        // The entries are part of the sprites, so the list is emptied before they are freed.
        pic.shown_list = nullptr;
        for (FastPathSprite *s : sprites)
            free_fast_path_sprite(s);
        if (pens) free_chunky(pens);
        // Otherwise the next scene would find freed pens and would also miss the fast path.
        d->back_pens = nullptr;
        TearDownLayers();
    }
}
