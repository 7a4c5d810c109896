// A layer button belongs to the picture that holds its layer: it goes with the layer even while another
// picture is the output, and a replacement of the layer that fails leaves it on the old layer.
#include <cstdlib>

#include "engine/errcodes.h"
#include "events/buttons.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"

namespace {

class LayerButtons : public LayerTest {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    qmBGPic other = {};     // a second picture, not shown
    qmBGPic selection = {}; // the selection record that makes a picture the output

    void SetUp() override {
        LayerTest::SetUp();
        L = engine.state();
        list_init(&other.layers);
        other.logical_width = other.shown_width = 100;
        other.logical_height = other.shown_height = 100;
        buttons_install();
    }
    void TearDown() override {
        output(nullptr);
        clear();
        LayerTest::TearDown();
    }
    // Both pictures without buttons and layers; a button that outlived its layer does not reach it.
    void clear() {
        for (qmBGPic *p : {&pic, &other}) {
            while (qmBGPicButton *b = p->buttons) {
                p->buttons = b->next;
                button_release_after_layers(L, b);
            }
            layers_free_all(nullptr, p, 0, 0);
        }
    }

    // The output: the display itself (null) or a picture selected over it.
    void output(qmBGPic *p) {
        selection.target_type = OBJ_BGPIC;
        selection.target = p;
        d->selection_state = p ? &selection : nullptr;
        d->out_kind = p ? OUTPUT_BRUSH : OUTPUT_DISPLAY;
    }
    qmBGPicButton *layer_button(qmBGPic *p, qmLayer *l, int id) {
        auto *b = static_cast<qmBGPicButton *>(std::calloc(1, sizeof(qmBGPicButton)));
        b->id = qmidinfo{id, nullptr};
        b->kind = LAYERBUTTON;
        b->x2 = b->y2 = -1;
        b->enabled = 1;
        b->layer = l;
        b->user_data = -1;
        for (int &h : b->handlers)
            h = -1;
        b->next = p->buttons;
        p->buttons = b;
        l->button = b;
        return b;
    }
};

TEST_F(LayerButtons, AFreedLayerTakesItsButtonFromItsOwnPicture) {
    // a layer in the middle of the shown picture's list freed while the other picture is the output,
    // and one of the other picture's freed while the display is
    for (const bool on_shown : {true, false}) {
        qmBGPic *owner = on_shown ? &pic : &other, *elsewhere = on_shown ? &other : &pic;
        output(on_shown ? nullptr : &other);
        add(0, 0, 4, 4);
        qmLayer *l = add(10, 10, 20, 20);
        add(50, 50, 4, 4);
        ASSERT_NE(l, nullptr);
        layer_button(owner, l, 1);
        // a simple button of the output with the same id stays
        auto *simple = static_cast<qmBGPicButton *>(std::calloc(1, sizeof(qmBGPicButton)));
        simple->id = qmidinfo{1, nullptr};
        simple->user_data = -1;
        for (int &h : simple->handlers)
            h = -1;
        elsewhere->buttons = simple;
        output(on_shown ? &other : nullptr);

        layer_free(L, l, 1, nullptr, nullptr, 0);
        ASSERT_EQ(owner->buttons, nullptr) << on_shown;
        EXPECT_EQ(elsewhere->buttons, simple) << on_shown;
        EXPECT_EQ(layer_count(owner), 2);

        // the passes over the shown picture read no freed layer
        output(nullptr);
        d->last_mouse_x = d->last_mouse_y = 15;
        EXPECT_EQ(buttons_hover_pass(L, d), 0);
        EXPECT_EQ(buttons_press_pass(L, d, MOUSE_LEFT, 1, 15, 15, 0), 0);
        clear();
    }
}

TEST_F(LayerButtons, AReplacementThatFailsLeavesTheButtonOnTheOldLayer) {
    qmLayer *old = add(10, 10, 20, 20);
    qmBGPicButton *b = layer_button(&pic, old, 1);
    // the new layer's transformed state cannot be made
    layer_services.build_state = [](qmVmState *, qmLayer *, int, int, int) { return int(ERR_MEM); };
    qmDrawOptions sheared = {};
    sheared.matrix[0] = sheared.matrix[3] = 1;
    sheared.matrix[1] = 0.5;
    sheared.scalex = sheared.scaley = 1;
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    qmImageSet set = {layerfx::filled(8, 8, 0x00AA00), nullptr, nullptr, nullptr};
    EXPECT_EQ(create_layer(L, OBJ_BRUSH, nullptr, 0, 0, 8, 8, &sheared, nullptr, &set, nullptr, s, 1,
                           LAYER_REPLACE, 24, -1, nullptr),
              ERR_MEM);
    ASSERT_EQ(layer_first(&pic), old);
    EXPECT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(old->button, b);
    ASSERT_EQ(b->layer, old);
    EXPECT_TRUE(button_hit(L, d, b, 15, 15));
    // and the old layer's end still ends the button
    layer_free(L, old, 1, nullptr, nullptr, 0);
    EXPECT_EQ(pic.buttons, nullptr);
}

} // namespace
