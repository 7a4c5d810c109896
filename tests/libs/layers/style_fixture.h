// The layer-style tests: the text library's 100 x 100 display with layers on, the vectorgraphics
// library opened, the style slots installed, and two test commands over the style path: setstyle
// (the layers library's SetLayerStyle core) and stylefield (one key of GetLayerStyle's table).
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "draw/clip_region.h"
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "libs/layers/layer_style.h"
#include "libs/text/text_lib_fixture.h"
#include "libs/vectorgraphics/vectorgraphics_commands.h"

namespace styletest {

inline int set_style_command(qmVmState *L) {
    const int err = layers_set_style_args(vm_get_top(L), L, 0);
    return err ? err : 0;
}

// stylefield(layer, key): GetLayerStyle(layer)[key].
inline int style_field_command(qmVmState *L) {
    vm_set_top(L, 2);
    if (int err = layer_style_push_table(L)) return err;
    vm_push_copy(L, 2);
    vm_get_field(L, -2);
    return 1;
}

// A snapshot of what a failed application must leave as it was.
struct LayerLook {
    int type, hidden, transparency, given_x, given_y, palette_mode, draw_pen;
    qmDrawOptions options;
    qmShadowOptions shadow;
    qmBorderOptions border;
    qmFilterBlock filters;
    double anchor_x, anchor_y;
    qmLayerState *source;
    static LayerLook of(const qmLayer *l) {
        LayerLook k;
        std::memset(&k, 0, sizeof k);
        k.type = l->content_type, k.hidden = l->hidden, k.transparency = l->transparency;
        k.given_x = l->source_state->given_x, k.given_y = l->source_state->given_y;
        k.palette_mode = l->palette_mode, k.draw_pen = l->draw_pen;
        k.options = l->options, k.shadow = l->shadow, k.border = l->border, k.filters = l->filters;
        k.anchor_x = l->anchor_x, k.anchor_y = l->anchor_y;
        k.source = l->source_state;
        return k;
    }
    bool operator==(const LayerLook &o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

} // namespace styletest

class LayerStyleTest : public TextLibTest {
  protected:
    void SetUp() override {
        TextLibTest::SetUp();
        ASSERT_EQ(open_vectorgraphics_library(e.state()), 0);
        layer_state_install();
        layer_style_install();
        ASSERT_EQ(layers_damage_init(), 0);
        d->layers_on = 1;
        e.add_command("setstyle", styletest::set_style_command);
        e.add_command("stylefield", styletest::style_field_command);
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        layer_style_free_scratch();
        clip_region_hooks = {};
        vectorgraphics_shutdown(e.state());
        draw_state_reset();
        TextLibTest::TearDown();
    }
    qmLayer *top() { return layer_last(&pic); }
    qmLayer *at_pos(int n) { return layer_by_pos(&pic, n); }
    // setstyle(layer, {fields}) with assembler constants; 0 or the error code.
    int style(const std::string &layer, const Options &fields) { return code("setstyle", {layer}, fields); }
    // setstyle with numbers the assembler cannot write (NaN, infinities) through the stack.
    int style_numbers(int layer, const std::vector<std::pair<std::string, double>> &fields) {
        qmVmState *L = e.state();
        return qmh::protect_code(L, [&] {
            vm_set_top(L, 0);
            vm_push_number(L, layer);
            vm_new_table(L);
            for (const auto &[k, v] : fields) {
                vm_push_string(L, k.c_str());
                vm_push_number(L, v);
                vm_set_field(L, -3);
            }
            const int err = layers_set_style_args(2, L, 0);
            vm_set_top(L, 0);
            return err;
        });
    }
    // setstyle(layer, {key = {items...}, fields...}); 0 or the error code.
    int style_list(int layer, const std::string &key, const std::vector<std::string> &items,
                   const Options &fields = {}) {
        std::string s = ".function main\nGLOBAL_GET r0, \"setstyle\"\nLOADCONST r1, " +
                        std::to_string(layer) + "\nTABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\n";
        for (size_t i = 0; i < items.size(); i++)
            s += "INDEX_SET r3, " + std::to_string(i) + ", " + items[i] + "\n";
        s += "INDEX_SET r2, \"" + key + "\", r3\n";
        for (const auto &[k, v] : fields)
            s += "INDEX_SET r2, \"" + k + "\", " + v + "\n";
        s += "CALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n";
        const int c = e.run(s).code;
        event_set_end_flag(0);
        return c;
    }
    qmh::Value field(int layer, const std::string &key) {
        const qmh::Result r = command("stylefield", {std::to_string(layer), "\"" + key + "\""});
        event_set_end_flag(0);
        EXPECT_TRUE(r.ok()) << key << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0] : qmh::NIL;
    }
    double num(int layer, const std::string &key) { return field(layer, key).n; }
    // A filled triangle path 1 drawn at 20, 20 in red as a layer.
    void path_layer() {
        draw_state.fillstyle = FILL_COLOR;
        for (const auto &[name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"StartPath", {"1"}},
                 {"MoveTo", {"1", "0", "0"}},
                 {"LineTo", {"1", "10", "0"}},
                 {"LineTo", {"1", "10", "10"}},
                 {"ClosePath", {"1"}},
                 {"DrawPath", {"1", "20", "20", "0xFF0000"}}})
            ASSERT_EQ(code(name, args), 0) << name;
    }
    // A 20 x 10 brush 1 shown at 10, 10 as a layer.
    qmLayer *brush_layer(int id = 1, uint32_t colour = 0xFF0000) {
        EXPECT_TRUE(command("CreateBrush", {std::to_string(id), "20", "10", std::to_string(colour)}).ok());
        EXPECT_TRUE(command("DisplayBrush", {std::to_string(id), "10", "10"}).ok());
        return top();
    }
};
