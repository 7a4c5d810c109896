// Fuzz target for ReceiveData's reader: whatever a peer sends, read in each of the three modes into
// each kind of sink (a pushed string, a fixed buffer of exactly its capacity, a growable block and a
// packet callback), call after call until the peer has closed. Counts must match what was delivered,
// a byte count must never be overshot, and lines come without their line ends.
// Input: a mode byte (bits 0-1 the mode, bits 2-3 the sink), two bytes of count or capacity
// (little-endian), then the peer's bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/errcodes.h"
#include "fuzz_net_util.h"
#include "libs/network/net_io.h"

namespace {

int64_t packet_bytes = 0;

// The packet callback: checks the packet's own size against its data and asks to go on.
int on_packet(qmVmState *L) {
    vm_push_string(L, "data");
    vm_get_field(L, 1);
    const size_t got = vm_string_length(L, -1);
    vm_push_string(L, "size");
    vm_get_field(L, 1);
    if (double(got) != vm_to_number(L, -1)) __builtin_trap();
    packet_bytes += int64_t(got);
    vm_push_number(L, 0);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    qmVmState *L = fuzz::fuzz_state();
    const int mode = (data[0] & 3) % 3;
    const int kind = (data[0] >> 2) & 3;
    const int64_t count = 1 + (data[1] | data[2] << 8);
    fuzz::MemoryPeer peer{data + 3, size - 3};
    qmConnection *c = fuzz::memory_connection(&peer);

    int64_t total = 0;
    for (size_t calls = 0; calls <= size + 2; calls++) {
        vm_set_top(L, 0);
        qmNetSink sink;
        std::unique_ptr<char[]> buffer;
        qmStringBuild block;
        if (kind == 1) {
            buffer.reset(new char[size_t(count)]);
            sink.buffer = buffer.get();
            sink.capacity = count;
        } else if (kind == 2) {
            sink.growable = &block;
        } else if (kind == 3) {
            vm_push_command(L, on_packet, 0);
            sink.callback[0] = 1;
            packet_bytes = 0;
        }
        int64_t received = 0;
        const int rc = net_receive(c, L, nullptr, mode, count, 1, sink, &received);
        if (received < 0 || (mode == RECEIVEBYTES && received > count)) __builtin_trap();
        total += received;
        if (total > int64_t(size)) __builtin_trap();
        if (kind == 0 || kind == 3) {
            if (rc != 3 && rc < 1000) __builtin_trap();
            if (rc == 3) {
                const size_t n = vm_string_length(L, -3);
                if (double(received) != vm_to_number(L, -2)) __builtin_trap();
                if (kind == 0 && int64_t(n) != received) __builtin_trap();
                if (kind == 0 && mode == RECEIVELINE && std::memchr(vm_to_string(L, -3), '\n', n))
                    __builtin_trap();
                if (kind == 3 && (n != 0 || packet_bytes != received)) __builtin_trap();
            }
        } else {
            if (rc != 0 && rc < 1000) __builtin_trap();
            if (kind == 1 && received > count) __builtin_trap();
            if (kind == 1 && rc == 0 && mode == RECEIVELINE &&
                (received >= count || buffer[size_t(received)] != 0 ||
                 std::memchr(buffer.get(), '\n', size_t(received))))
                __builtin_trap();
            if (kind == 2) {
                if (int64_t(block.capacity) < received) __builtin_trap();
                vm_string_build_free(L, &block);
            }
        }
        // the peer is done once it has nothing left and said so
        if (rc == ERR_RECVCLOSED || (rc == 3 && received == 0 && peer.pos >= peer.size)) break;
        if (rc != 0 && rc != 3) break;
    }
    vm_set_top(L, 0);
    connection_free(c);
    return 0;
}
