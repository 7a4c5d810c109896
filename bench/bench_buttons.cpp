// Button passes: a picture with 1,000 simple buttons and 100 layer buttons (half of them z-ordered),
// the hover and the press pass run over it with the pointer moving; the figure is ns per pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "display/display.h"
#include "engine/state.h"
#include "engine/vm.h"
#include "events/buttons.h"
#include "events/event_loop.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "runtime/events.h"
#include "runtime/services.h"

namespace {

// Builds a display whose picture holds two kinds of buttons and runs the hover and press passes
// over it. The constructor brings up the display module, runtime, VM and events in that order,
// then fills the picture; the destructor purges queued events first, frees buttons and layers, and
// takes the rest down. The picture is a member of the scene, so the display must let go of it
// before free_all_displays. Both benchmarks build their own scene outside the timed loop.
struct Scene {
    qmBGPic pic{};
    displayarrayinfo *d = nullptr;
    std::vector<qmLayer *> layers;
    qmVmState *L = nullptr;

    Scene() {
        layers_install_display_content(); // the display module installs the composition
        display_module_init();
        init_runtime();
        L = vm_open();
        event_init(L);
        display_new(qmidinfo{1, nullptr}, &d);
        display_append(d, qmidinfo{1, nullptr});
        d->bgpic = &pic;
        list_init(&pic.layers);
        auto make = [&](int kind) {
            auto *b = static_cast<qmBGPicButton *>(std::calloc(1, sizeof(qmBGPicButton)));
            b->kind = kind, b->enabled = 1, b->user_data = -1;
            for (int &h : b->handlers) h = 0; // every handler "installed": each hit queues an event
            // Each button goes to the head of the list, so a pass starting there meets the layer
            // buttons, made last, before the simple ones.
            b->next = pic.buttons;
            pic.buttons = b;
            return b;
        };
        for (int i = 0; i < 1000; ++i) {
            qmBGPicButton *b = make(SIMPLEBUTTON);
            // Forty buttons to a row at a pitch of 25 pixels. Button 81 is in column 1, row 2, and
            // spans x 25 to 44 and y 50 to 69.
            b->x1 = (i % 40) * 25, b->y1 = (i / 40) * 25, b->x2 = b->x1 + 19, b->y2 = b->y1 + 19;
        }
        for (int i = 0; i < 100; ++i) {
            auto *l = static_cast<qmLayer *>(std::calloc(1, sizeof(qmLayer)));
            auto *s = static_cast<qmLayerState *>(std::calloc(1, sizeof(qmLayerState)));
            s->x = (i % 10) * 100, s->y = (i / 10) * 60, s->width = 50, s->height = 40;
            // All three pointers share one state, which is why the destructor frees shown_state
            // alone; freeing the others as well would free it twice.
            l->shown_state = l->logical_state = l->source_state = s;
            list_add_tail(&pic.layers, reinterpret_cast<qmos_Node *>(l));
            qmBGPicButton *b = make(LAYERBUTTON);
            b->layer = l, b->zorder = i % 2, b->x2 = b->y2 = -1;
            l->button = b;
            layers.push_back(l);
        }
    }
    ~Scene() {
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        while (qmBGPicButton *b = pic.buttons) {
            pic.buttons = b->next;
            std::free(b);
        }
        for (qmLayer *l : layers) {
            std::free(l->shown_state);
            std::free(l);
        }
        d->bgpic = nullptr;
        free_all_displays(nullptr);
        event_shutdown(L);
        vm_close(L);
        display_module_reset();
    }
};

void BM_HoverPass(benchmark::State &state) {
    Scene s;
    int i = 0;
    for (auto _ : state) {
        // The steps 37 and 53 scatter the pointer without a random generator: pass 1 is at (37,
        // 53), inside simple button 81.
        s.d->last_mouse_x = (i * 37) % 1000;
        s.d->last_mouse_y = (i * 53) % 600;
        buttons_hover_pass(s.L, s.d);
        // Hits queue events that nothing here handles, so the queue is emptied every 64 passes to
        // keep it short. The purge is timed, spread over those passes.
        if (++i % 64 == 0) event_purge_queued(s.L, EVENT_PURGE_ALL, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoverPass)->Iterations(100000);

void BM_PressPass(benchmark::State &state) {
    Scene s;
    int i = 0;
    for (auto _ : state) {
        // The fifth argument alternates between 0 and 1, starting with 0. Here the position is
        // passed in, while the hover pass reads it from the display.
        buttons_press_pass(s.L, s.d, MOUSE_LEFT, i & 1, (i * 37) % 1000, (i * 53) % 600, 0);
        if (++i % 64 == 0) event_purge_queued(s.L, EVENT_PURGE_ALL, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PressPass)->Iterations(100000);

} // namespace
