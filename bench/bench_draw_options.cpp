// The draw option parser on a table of ten keys (geometry and appearance, a percentage text and a
// layer position among them), as every drawing command with options runs it once per call.
#include <benchmark/benchmark.h>

#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"

namespace {

int three_layers(qmVmState *) {
    return 3;
}

void set_number(qmVmState *L, const char *key, double v) {
    vm_push_string(L, key);
    vm_push_number(L, v);
    vm_set_field(L, -3);
}

void BM_ParseTenKeys(benchmark::State &state) {
    draw_options_module_init();
    draw_options_layer_count = three_layers;
    qmVmState *L = vm_open();
    vm_new_table(L);
    set_number(L, "scalex", 1.5);
    set_number(L, "scaley", 0.75);
    set_number(L, "rotate", 30);
    set_number(L, "anchorx", 0.5);
    set_number(L, "anchory", 0.5);
    set_number(L, "smoothscale", 1);
    vm_push_string(L, "transparency");
    vm_push_string(L, "50%");
    vm_set_field(L, -3);
    set_number(L, "tint", 64);
    set_number(L, "tintcolor", 0xFF0000);
    set_number(L, "insertpos", 2);
    qmDrawOptions options;
    qmDrawTags tags;
    for (auto _ : state) {
        const int e = parse_draw_options(L, 1, 200, 100, 0, 0, 0, &options, &tags, DOPT_FROM_TEMPLATES);
        benchmark::DoNotOptimize(e);
        benchmark::DoNotOptimize(tags.complex);
    }
    vm_close(L);
    draw_options_module_shutdown();
}
BENCHMARK(BM_ParseTenKeys);

} // namespace
