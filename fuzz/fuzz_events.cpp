// Fuzz target for the script event collection and dispatch: random platform event codes, ints and
// payloads are posted for a display whose every handler slot is installed, then collected and
// dispatched to a handler that reads its whole message table.
// Input: records of {code byte, three int16 words, payload length byte, payload bytes}.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "display/event_loop.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/state.h"
#include "runtime/events.h"

namespace {

int reader(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, 1)) vm_set_top(L, -2);
    return 0;
}

qmVmState *g_state = nullptr;
displayarrayinfo *g_display = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_state) {
        display_module_init();
        init_runtime();
        g_state = vm_open();
        event_init(g_state);
        display_new(qmidinfo{1, nullptr}, &g_display);
        display_append(g_display, qmidinfo{1, nullptr});
        vm_push_command(g_state, reader, 0);
        int ref = ref_create(g_state, VM_REGISTRY_INDEX);
        for (auto &h : g_display->handlers) h = evtfuncinfo{ref, -1};
        for (int i = 0; i < GLOBAL_HANDLER_COUNT; ++i) global_handler_slot(i)->func_ref = ref;
    }
    size_t i = 0;
    while (i + 8 <= size) {
        int code = data[i] % PLATFORM_EVENT_FIRST_PLUGIN; // plug-in codes need registered types
        if (code == PLATFORM_EVENT_CALL || code == PLATFORM_EVENT_QUIT) code = PLATFORM_EVENT_KEY;
        auto word = [&](size_t at) { return static_cast<int>(static_cast<int16_t>(data[at] | (data[at + 1] << 8))); };
        int a = word(i + 1), b = word(i + 3), c = word(i + 5);
        size_t len = data[i + 7];
        i += 8;
        if (len > size - i) len = size - i;
        void *payload = nullptr;
        if (len) { // posted payloads always end in NUL bytes (names ended by an empty name)
            payload = std::calloc(1, len + 2);
            std::memcpy(payload, data + i, len);
        }
        i += len;
        if (post_platform_event(g_display, code, a, b, c, payload) != 1) std::free(payload);
    }
    collect_events(g_state, 0);
    run_event_loop(g_state, 2);
    event_purge_queued(g_state, EVENT_PURGE_ALL, nullptr);
    drop_platform_events(g_state, -1, 0);
    vm_set_top(g_state, 0);
    return 0;
}
