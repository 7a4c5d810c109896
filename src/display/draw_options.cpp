// The draw option templates and the option parser.
#include "display/draw_options.h"

#include <cstring>

namespace {
qmDrawOptions options_template;
qmDrawTags tags_template;
// Starting value of the hook below: it answers 0 layers for whatever state it gets, so the pointer
// can be called before another function is put there.
int no_layers(qmVmState *) {
    return 0;
}
} // namespace

int (*draw_options_layer_count)(qmVmState *L) = no_layers;

void draw_options_module_init() {}
void draw_options_module_shutdown() {}
const qmDrawOptions &draw_options_template() {
    return options_template;
}
const qmDrawTags &draw_tags_template() {
    return tags_template;
}
// With x' = m0 x + m2 y and y' = m1 x + m3 y these values map (5, 7) to (5, 7), so nothing moves
// or scales.
void matrix_identity(double m[4]) {
    m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1;
}
void init_draw_options(qmDrawOptions *, qmDrawTags *, int, int, int, int) {}
int parse_draw_options(qmVmState *, int, int, int, int, int, int, qmDrawOptions *, qmDrawTags *, int) {
    return 0;
}
int parse_shadow_options(qmVmState *, int, qmShadowOptions *, int *) {
    return 0;
}
int parse_border_options(qmVmState *, int, int, qmBorderOptions *, int *) {
    return 0;
}
int set_draw_tags_default(qmVmState *, int) {
    return 0;
}
