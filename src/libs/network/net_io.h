// Moving bytes over a connection: sending a block and receiving in three modes into four kinds of sink,
// with the network time-out measured here (the sockets below never wait), the event pump run between
// waits, and the stepping form that the HTTP/FTP client drives one piece at a time.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "engine/vm.h"
#include "libs/network/net_objects.h"

// The part of a transfer that stepping calls carry from one call to the next.
struct qmNetStep {
    int64_t received; // bytes delivered so far
    int done;         // set when the request completed
    double last_data; // qmos_seconds_now of the last data (0: not yet)
};

// Where received bytes go, in this order of precedence: a stream; a fixed buffer (capacity bytes) or a
// growable block (a string built in place); a callback (stack indices of the function
// and the user data, 0 = none); else a string that is pushed.
struct qmNetSink {
    qmStream *stream = nullptr;
    char *buffer = nullptr;
    qmStringBuild *growable = nullptr;
    int64_t capacity = 0;
    int callback[2] = {0, 0};
};

// 0, -1 (time-out), -2 (closed), an errno value or the pump's stop code; *error gets a code of an adapter
// or the status callback. With step the call returns after one pass.
int net_send_all(qmConnection *c, qmVmState *L, qmNetStep *step, const char *data, int64_t length,
                 int64_t *sent, int *error);
// With the string or callback sink: 3 results pushed (data, count, done). Otherwise 0 or an error code;
// in stepping mode 0 also when it would have to wait.
int net_receive(qmConnection *c, qmVmState *L, qmNetStep *step, int mode, int64_t count, int wait,
                qmNetSink &sink, int64_t *received);
int net_deliver_packet(const int callback[2], qmVmState *L, const char *data, int64_t size, int64_t total);
int net_report_status(qmVmState *L, qmConnection *c);

// The most a body kept in memory may hold (a download without "file", the response to an upload): a
// server that sends more, or for ever, ends the transfer with 1000 (ERR_MEM) before the system runs out
// of memory. A gibibyte, well below the longest string the engine holds; tests lower it.
constexpr int64_t NET_MEMORY_BODY_LIMIT = int64_t(1) << 30;
extern int64_t net_memory_body_limit;

// Room for need bytes in the memory sink's block, grown by half as much again (never past the bound):
// 0, or 1000 when need is past net_memory_body_limit or the memory is not there.
int net_block_grow(qmVmState *L, qmStringBuild *block, int64_t need);

// Reads one line (line mode) into buffer (size bytes with the NUL): 0 or an error code as net_receive.
int net_read_line(qmConnection *c, qmVmState *L, char *buffer, int size, int64_t *length);
