// Script events: 10^5 platform events posted, collected and dispatched to a trivial handler; the
// figure to read is the time per event.
#include <benchmark/benchmark.h>

#include "display/display.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/state.h"
#include "events/event_loop.h"
#include "layers/composite.h"
#include "runtime/events.h"

namespace {

int trivial(qmVmState *) { return 0; }

void BM_CollectAndDispatch(benchmark::State &state) {
    layers_install_display_content(); // the display module installs the composition
    display_module_init();
    init_runtime();
    qmVmState *L = vm_open();
    event_init(L);
    displayarrayinfo *d = nullptr;
    display_new(qmidinfo{1, nullptr}, &d);
    display_append(d, qmidinfo{1, nullptr});
    vm_push_command(L, trivial, 0);
    d->handlers[0] = evtfuncinfo{ref_create(L, VM_REGISTRY_INDEX), -1};
    constexpr int kEvents = 100000;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) post_platform_event(d, PLATFORM_EVENT_KEY, 1, 0, 'a' + i % 26, nullptr);
        collect_events(L, 0);
        run_event_loop(L, 2);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    event_shutdown(L);
    vm_close(L);
}
BENCHMARK(BM_CollectAndDispatch)->Unit(benchmark::kMillisecond);

} // namespace
