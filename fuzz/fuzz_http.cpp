// Fuzz target for HTTP responses as the client reads them from a connection: the status line, the
// headers, then the body by length, until close or in chunks, all fed through the connection's reader
// record from memory. Every outcome must be a result or one of the client's error codes.
#include <cstdint>

#include "engine/errcodes.h"
#include "fuzz_net_util.h"
#include "libs/network/http_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qmVmState *L = fuzz::fuzz_state();
    fuzz::MemoryPeer peer{data, size};
    {
        qmTransfer t(L, 0);
        t.mode = 'h';
        // appended, not assigned: GCC 12 warns falsely (-Wrestrict) on assigning a literal at -O2
        t.parts.path.push_back('/');
        t.control = t.current = fuzz::memory_connection(&peer);
        int rc = http_read_response(&t, L);
        for (size_t steps = 0; rc == 0 && t.redirect_to.empty() && steps <= size + 2; steps++) {
            int done = 0;
            rc = transfer_step(L, &t, &done);
            if (done) {
                if (rc != 2) __builtin_trap();
                if (size_t(vm_string_length(L, -2)) != size_t(vm_to_number(L, -1))) __builtin_trap();
                break;
            }
        }
        if (rc < 0 || (rc > 2 && rc < 1000)) __builtin_trap();
        vm_set_top(L, 0);
    }
    return 0;
}
