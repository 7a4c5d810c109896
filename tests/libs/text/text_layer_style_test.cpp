// Text layers restyled through the layers library's style path: keys that decide where lines break
// lay the text out afresh, while the others keep the breaks recorded for re-rendering at a scale.
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "libs/layers/layer_style.h"
#include "text_lib_fixture.h"

namespace {

int set_style_command(qmVmState *L) {
    return layers_set_style_args(vm_get_top(L), L, 0);
}

class TextLayerStyle : public TextLibTest {
  protected:
    void SetUp() override {
        TextLibTest::SetUp();
        layer_state_install();
        layer_style_install();
        ASSERT_EQ(layers_damage_init(), 0);
        d->layers_on = 1;
        e.add_command("setstyle", set_style_command);
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        layer_style_free_scratch();
        TextLibTest::TearDown();
    }
};

// TextOut(0, 0, "aaa bbb ccc ddd", {wordwrap = 40}) in "topaz" (8 x 8 cells) breaks before each word:
// four lines, 33 pixels high with the row under the last line.
TEST_F(TextLayerStyle, KeysThatDecideTheBreaksLayTheTextOutAfresh) {
    struct Case {
        const char *what;
        Options keys;
        int lines;
    } cases[] = {
        {"no word wrap", {{"wordwrap", "0"}}, 1},
        {"a wider wrap", {{"wordwrap", "72"}}, 2},
        {"the right margin", {{"rightmargin", "72"}}, 2},
        {"a new text", {{"text", "\"a b c d\""}}, 2},
        {"the colour alone keeps the breaks", {{"color", "0xFF0000"}}, 4},
    };
    for (const Case &c : cases) {
        layers_free_all(nullptr, &pic, 0, 0);
        ASSERT_EQ(code("TextOut", {"0", "0", "\"aaa bbb ccc ddd\""}, {{"wordwrap", "40"}}), 0) << c.what;
        ASSERT_EQ(layer_last(&pic)->shown_state->height, 4 * 8 + 1) << c.what;
        ASSERT_EQ(code("setstyle", {"1"}, c.keys), 0) << c.what;
        EXPECT_EQ(layer_last(&pic)->shown_state->height, c.lines * 8 + 1) << c.what;
    }
}

} // namespace
