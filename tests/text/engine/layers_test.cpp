// Text in layers: shadow, border and transparency handed to the layer's tags, the border images of
// text layers, and box sums past 16 bits (text layers on a scaled display: scaled_display_test.cpp).
#include "display/display.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/content_dispatch.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "objects/bgpic.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

class TextLayers : public fonts_test::FontTest {
  protected:
    void SetUp() override {
        fonts_test::FontTest::SetUp();
        text_layers_install();
    }
    void TearDown() override {
        text_shutdown(nullptr);
        fonts_test::FontTest::TearDown();
    }
};

TEST_F(TextLayers, ShadowBorderAndAlphaGoToTheLayersTags) {
    qmTextStyle s{};
    s.style = TEXTSTYLE_NORMAL | TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER;
    s.color = 0x40112233;
    s.shadow_color = 0x445566, s.shadow_size = 4, s.shadow_dir = -2;
    s.border_color = 0x778899, s.border_size = 2;
    s.shadow_pen = 3, s.border_pen = 5;
    qmDrawTags t{};
    ASSERT_EQ(text_effects_to_tags(&s, &t, 0, 8), 0);
    EXPECT_EQ(s.style, TEXTSTYLE_NORMAL);
    EXPECT_TRUE(t.shadow.on);
    EXPECT_EQ(t.shadow.color, 0x445566u);
    EXPECT_EQ(t.shadow.size, 4);
    EXPECT_EQ(t.shadow.direction, 3);
    EXPECT_TRUE(t.border.on);
    EXPECT_EQ(t.border.size, 2);
    EXPECT_EQ(t.border.color, 0x778899u);
    EXPECT_EQ(t.transparency, 0x40);
    EXPECT_EQ(s.color, 0x112233u);

    // in palette output pens must fit the depth, and the alpha byte stays out
    s.style |= TEXTSTYLE_BORDER;
    s.color = 0x40112233;
    qmDrawTags p{};
    EXPECT_EQ(text_effects_to_tags(&s, &p, 1, 2), ERR_PENRANGE);
    EXPECT_EQ(p.transparency, 0);
}

TEST_F(TextLayers, TextOutWithLayersMakesALayerThatDrawsTheEffects) {
    qmBGPic *pic = nullptr;
    qmidinfo pid{900, nullptr};
    ASSERT_EQ(bgpic_create_filled(&pid, 64, 32, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
    displayarrayinfo display{};
    display.layers_on = 1;
    display.bgpic = pic;
    display.out_kind = OUTPUT_DISPLAY;
    display.width = 64, display.height = 32;
    current_display = &display;
    Request q("Hi");
    q.r.style.style = TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER;
    q.r.style.color = 0x80FFFFFF;
    q.r.style.shadow_size = 2, q.r.style.shadow_dir = 4, q.r.style.border_size = 1;
    q.r.head.given_x = 5, q.r.head.given_y = 6;
    const int err = render_text(nullptr, nullptr, &q.r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr);
    current_display = nullptr;
    ASSERT_EQ(err, 0);
    qmLayer *layer = layer_first(pic);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->content_type, OBJ_TEXTOUT);
    EXPECT_TRUE(layer->shadow.on);
    EXPECT_EQ(layer->shadow.size, 2);
    EXPECT_EQ(layer->shadow.direction, 4);
    EXPECT_TRUE(layer->border.on);
    EXPECT_EQ(layer->transparency, 0x80);
    // the layer's image is the text alone: no shadow or border drawn into it
    fontkindinfo *topaz = nullptr;
    ASSERT_EQ(font_default(&topaz), 0);
    EXPECT_EQ(layer->source_state->height, topaz->height + 1);
    EXPECT_EQ(layer->source_state->x, 5);
    layers_free_all(nullptr, pic, 0, 0); // the request goes with the layer's tail
    bgpics_free_all(nullptr);
}

TEST_F(TextLayers, BorderImagesOfTextLayers) {
    // one set pixel in the middle of a 3 x 3 mask, and of a 3 x 3 alpha channel
    qmBitmap *mask = alloc_mask(nullptr, 3, 3, 1, nullptr, 0);
    qmBitmap *alpha = alloc_alpha(3, 3, 1, nullptr, 0);
    uint8_t *bits;
    int bpr;
    void *token = lock_plane(mask, &bits, &bpr, 1);
    ASSERT_NE(token, nullptr);
    bits[bpr] |= 0x40; // (1, 1)
    unlock_plane(token);
    fill_plane_rect(alpha, 1, 1, 1, 1, 255);
    qmBitmap *rgb = alloc_bitmap(3, 3, 0, nullptr);
    for (bool anti_aliased : {false, true}) {
        qmLayerState state{};
        state.width = state.height = 3;
        state.images.bitmap = rgb;
        (anti_aliased ? state.images.alpha : state.images.mask) = anti_aliased ? alpha : mask;
        qmLayer layer{};
        layer.content_type = OBJ_TEXTOUT;
        layer.source_state = layer.logical_state = layer.shown_state = &state;
        layer.border.pen = 2;
        ASSERT_EQ(layer_make_border_image(nullptr, &layer, &state, 0xFF0000, 2, 0), 0);
        ASSERT_NE(state.border_alpha, nullptr);
        EXPECT_EQ(state.border_width, 7);
        EXPECT_EQ(state.border_x, 2);
        for (int y = 0; y < 7; y++)
            for (int x = 0; x < 7; x++) {
                const bool inside = x >= 1 && x <= 5 && y >= 1 && y <= 5;
                ASSERT_EQ(plane_at(state.border_alpha, x, y), inside ? (anti_aliased ? 255 / 5 : 255) : 0)
                    << anti_aliased << " " << x << "," << y;
            }
        layer_state_drop_border(&state);
        ASSERT_EQ(layer_make_border_image(nullptr, &layer, &state, 0xFF0000, 1, 1), 0);
        ASSERT_NE(state.border_chunky, nullptr);
        EXPECT_EQ(state.border_palette[2], 0xFF0000u);
        EXPECT_EQ(plane_at(state.border_chunky, 1, 1), 2);
        EXPECT_EQ(plane_at(state.border_chunky, 0, 0), 0);
        layer_state_drop_border(&state);
    }
    free_mask(mask);
    free_alpha(alpha);
    free_bitmap(rgb);
}

// The border planes against their definitions: the copies at every offset (i, j), 0 <= i, j <= 2b,
// summed (divided by 2b + 1, limited to 255, scaled by the opacity) or united.
TEST(TextBorderSums, EqualTheCopiesAtEveryOffset) {
    constexpr int W = 23, H = 11, STRIDE = W + 3;
    std::vector<uint8_t> cover(W * H), rows(STRIDE * H, 0xEE); // rows: cover with padding that is no coverage
    for (size_t i = 0; i < cover.size(); i++) {
        cover[i] = i % 7 == 3 ? 0 : uint8_t((i * 97 + 31) % 256 * (i % 5 != 0));
        rows[i / W * STRIDE + i % W] = cover[i];
    }
    struct Case {
        int b, opacity;
    } cases[] = {{1, 0}, {2, 0}, {3, 90}, {8, 0}, {20, 0}, {64, 200}};
    for (const Case &c : cases) {
        const int b = c.b, ow = W + 2 * b, oh = H + 2 * b;
        std::vector<uint8_t> sums(size_t(ow * oh), 7), dilated(size_t(ow * oh), 7);
        stamp_edge_image(rows.data(), W, H, STRIDE, b, c.opacity, sums.data());
        stamp_dilated(rows.data(), W, H, STRIDE, b, dilated.data());
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                int64_t sum = 0;
                bool any = false;
                // the source pixels at (x - i, y - j) for 0 <= i, j <= 2b
                for (int sy = std::max(0, y - 2 * b); sy <= std::min(H - 1, y); sy++)
                    for (int sx = std::max(0, x - 2 * b); sx <= std::min(W - 1, x); sx++) {
                        sum += cover[size_t(sy * W + sx)];
                        any = any || cover[size_t(sy * W + sx)];
                    }
                int64_t v = std::min<int64_t>(sum / (2 * b + 1), 255);
                if (c.opacity > 0 && v) v = v * (255 - c.opacity) / 255;
                ASSERT_EQ(sums[size_t(y * ow + x)], v) << "b " << b << " at " << x << "," << y;
                ASSERT_EQ(dilated[size_t(y * ow + x)], any ? 255 : 0) << "b " << b << " at " << x << "," << y;
            }
    }
}

TEST(TextBorderSums, PastSixteenBits) {
    // 260 full pixels in a 17 x 17 box: 66,300, which wraps in 16 bits to a faint 44
    std::vector<uint8_t> cover(17 * 17, 255), out(33 * 33);
    for (int i = 0; i < 29; i++)
        cover[size_t(i)] = 0;
    stamp_edge_image(cover.data(), 17, 17, 17, 8, 0, out.data());
    EXPECT_EQ(out[16 * 33 + 16], 255);
}

} // namespace
