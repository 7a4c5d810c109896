// Fuzz target for the script event collection and dispatch: random platform event codes, ints and
// payloads are posted for a display whose every handler slot is installed, then collected and
// dispatched to a handler that reads its whole message table.
// Input: records of {code byte, three int16 words, payload length byte, payload bytes}. A code byte
// with its top bit set goes through the adapter entry instead: adapter codes 0 to 16 (the payload as
// bytes of exactly its length, no NUL behind them) and two plug-in event types, one of each mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/state.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "layers/composite.h"
#include "runtime/events.h"

namespace {

int reader(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, 1)) vm_set_top(L, -2);
    return 0;
}

qmVmState *g_state = nullptr;
displayarrayinfo *g_display = nullptr;
int g_platform = 0; // stands for the adapter's window
int g_types[2];

void fill(qmVmState *L, int, void *data) {
    vm_push_string(L, "first");
    vm_push_number(L, data ? static_cast<unsigned char *>(data)[0] : 0);
    vm_set_field(L, -3);
}
int push(qmVmState *L, int, void *data) {
    int n = data ? static_cast<unsigned char *>(data)[0] % 4 : 0;
    if (n == 3) return -1055; // ends dispatch with an error
    for (int k = 0; k < n; ++k) vm_push_number(L, k);
    return n == 0 ? -1 : n;
}
void finish(qmVmState *, int, void *) {}
void release(qmVmState *, int, void *data) { std::free(data); }

// One record through the adapter entry; the payload bytes are copied to a block of exactly len bytes.
void post_adapter(int code, int a, int b, int c, const uint8_t *bytes, size_t len) {
    if (code >= 17) {
        // a plug-in type: mode 0 payloads stay the poster's (a static byte here), mode 1 payloads are
        // freed by the type's callback whatever happens to the event
        static unsigned char kept;
        kept = len ? bytes[0] : 0;
        if (code & 1) {
            auto *owned = static_cast<unsigned char *>(std::malloc(1));
            if (!owned) return;
            *owned = kept;
            post_adapter_event(g_state, g_types[1], owned);
        } else {
            post_adapter_event(g_state, g_types[0], &kept);
        }
        return;
    }
    void *copy = len ? std::malloc(len) : nullptr;
    if (copy) std::memcpy(copy, bytes, len);
    qmAdapterInput in{};
    in.display = (a & 1) ? &g_platform : nullptr; // now and then a display that is not there
    in.a = a, in.b = b, in.c = c, in.d = c >> 1;
    in.bytes = static_cast<const char *>(copy);
    in.length = len;
    if (code == ADAPTER_CALL || code == ADAPTER_QUIT) code = ADAPTER_KEY;
    post_adapter_event(g_state, code, &in);
    std::free(copy);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_state) {
        layers_install_display_content(); // the display module installs the composition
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
        g_display->platform_data = &g_platform;
        g_types[0] = register_user_event("OnFuzzFill", 0, fill, nullptr, nullptr, nullptr, 0);
        g_types[1] = register_user_event("OnFuzzPush", 1, nullptr, push, finish, release, 0);
        user_event_handler_slot("OnFuzzFill")->func_ref = ref;
        user_event_handler_slot("OnFuzzPush")->func_ref = ref;
    }
    size_t i = 0;
    while (i + 8 <= size) {
        const bool adapter = data[i] & 0x80;
        int code = data[i] % PLATFORM_EVENT_FIRST_PLUGIN; // plug-in codes need registered types
        if (code == PLATFORM_EVENT_CALL || code == PLATFORM_EVENT_QUIT) code = PLATFORM_EVENT_KEY;
        auto word = [&](size_t at) { return static_cast<int>(static_cast<int16_t>(data[at] | (data[at + 1] << 8))); };
        int a = word(i + 1), b = word(i + 3), c = word(i + 5);
        size_t len = data[i + 7];
        i += 8;
        if (len > size - i) len = size - i;
        if (adapter) {
            post_adapter(data[i - 8] & 0x1F, a, b, c, data + i, len);
            i += len;
            continue;
        }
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
    event_set_end_flag(0);
    vm_set_top(g_state, 0);
    return 0;
}
