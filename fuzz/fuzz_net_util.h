// Shared by the network fuzzers: a connection whose reader record hands out the input's bytes in pieces
// of cycling sizes and then reports the peer closed, and one engine state for the whole run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/api.h"
#include "engine/vm.h"
#include "libs/network/net_objects.h"

namespace fuzz {

struct MemoryPeer {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    unsigned calls = 0;
};

inline int memory_recv(void *owner, void *buffer, int size, int *received, qmSockTimeout *) {
    auto *p = static_cast<MemoryPeer *>(owner);
    static const int pieces[] = {1, 7, 8192, 3, 512};
    *received = 0;
    if (p->pos >= p->size) return -2;
    size_t give = size_t(pieces[p->calls++ % 5]);
    if (give > size_t(size)) give = size_t(size);
    if (give > p->size - p->pos) give = p->size - p->pos;
    __builtin_memcpy(buffer, p->data + p->pos, give);
    p->pos += give;
    *received = int(give);
    return 0;
}

inline int memory_send(void *, const void *, int length, int *sent, qmSockTimeout *) {
    *sent = length;
    return 0;
}

inline qmConnection *memory_connection(MemoryPeer *peer) {
    qmSockReader reader{peer, memory_send, memory_recv, qmos_sock_error_text};
    qmConnection *c = connection_from_reader(reader);
    if (!c) __builtin_trap();
    connection_buffer(c)->reader = &connection_socket(c)->reader;
    c->no_pump = 1;
    return c;
}

inline qmVmState *fuzz_state() {
    static qmVmState *L = vm_open();
    return L;
}

} // namespace fuzz
