// Sending and receiving over connections. The sockets never wait ({0, 0} time-outs); the waits here are
// a poll of at most 1 ms on the descriptor followed by the event pump, so arriving data ends a wait at
// once, and the network time-out counts from the last byte that moved.
#include "libs/network/net_io.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/state.h"
#include "engine/vm.h"
#include "libs/dos/async_ops.h"
#include "libs/network/net_adapter.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/streams.h"

namespace {

constexpr int64_t kGrowUnit = 16384;

// t[name] = the value on the top; the table sits just below it.
void set_field(qmVmState *L, const char *name) {
    vm_push_string(L, name);
    vm_insert(L, -2);
    vm_set_field(L, -3);
}

bool timed_out(double since) {
    if (net_state.timeout_ms == 0) return false;
    return (qmos_seconds_now() - since) * 1000.0 > net_state.timeout_ms;
}

// Waits up to 1 ms for the connection to become ready (what 1 readable, 2 writable); a quit ends it.
void short_wait(qmConnection *c, int what) {
    if (qmSocket *s = connection_socket(c)) {
        if (s->descriptor >= 0) {
            qmSockTimeout t{0.001, -1, qmos_seconds_now()};
            qmos_sock_wait(s->descriptor, what, &t);
            return;
        }
    }
    qmos_wait_ready(-1, 0, 1);
}

// 0, or the pump's stop code (1003 for a quit request). A transfer's own connections are not pumped
// for, but a quit ends their waits all the same.
int pump(qmConnection *c, qmVmState *L) {
    if (c->no_pump) return qmos_quitting() ? ERR_USERABORT : 0;
    int code = 0;
    if (qmos_pump_events(L, 0, &code)) return code ? code : ERR_USERABORT;
    return 0;
}

} // namespace

// The body goes straight into the block that becomes the script's string, so it is written once.
int64_t net_memory_body_limit = NET_MEMORY_BODY_LIMIT;

int net_block_grow(qmVmState *L, qmStringBuild *block, int64_t need) {
    if (need <= int64_t(block->capacity) && block->block) return 0;
    if (need > net_memory_body_limit) return ERR_MEM;
    const int64_t have = int64_t(block->capacity);
    int64_t cap = need + need / 2;
    if (have + have / 2 > cap) cap = have + have / 2;
    const int64_t unit = cap >= (2 << 20) ? (2 << 20) : kGrowUnit;
    cap = (cap + unit - 1) / unit * unit;
    if (cap > net_memory_body_limit) cap = net_memory_body_limit;
    return vm_string_build_reserve(L, block, size_t(cap)) ? 0 : ERR_MEM;
}

namespace {

constexpr int64_t kDirectPiece = 262144;

// The scratch block of direct reads into a stream (script thread only); null when out of memory.
char *direct_scratch() {
    static std::unique_ptr<char[]> block(new (std::nothrow) char[kDirectPiece]);
    return block.get();
}

// Calls the function below the table on the stack top (base is the top before the function was
// pushed); 0, 1003 or an error code.
int call_callback(qmVmState *L, int base) {
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0);
    const int rc = vm_protected_call(L, 1, 1, 0);
    set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
    if (rc) {
        vm_set_top(L, base);
        return rc;
    }
    // a function that returned nothing leaves no value
    if (vm_get_top(L) <= base || vm_type(L, base + 1) == QM_TNIL) {
        vm_set_top(L, base);
        return ERR_NUMCALLBACK;
    }
    int code = 0;
    const double answer = arg_callback_number(L, base + 1, &code);
    vm_set_top(L, base);
    if (code) return code;
    if (number_to_int64(answer) == 1 || script_end_flag) return ERR_USERABORT;
    return 0;
}

struct Delivery {
    qmVmState *L;
    qmConnection *c;
    qmNetSink &sink;
    qmStrBuf *text;
    int64_t &received;
    qmNetStep *step;
};

// Hands n bytes over to the sink: 0 or an error code.
int deliver(Delivery &d, int mode, const char *bytes, int64_t n) {
    qmNetSink &s = d.sink;
    if (s.stream) {
        if (write_stream(s.stream, bytes, n) != n) return ERR_WRITE;
    } else if (s.growable) {
        if (const int rc = net_block_grow(d.L, s.growable, d.received + n)) return rc;
        memcpy(vm_string_build_data(s.growable) + d.received, bytes, size_t(n));
    } else if (s.buffer) {
        // line mode keeps one byte for the NUL
        const int64_t room = mode == RECEIVELINE ? s.capacity - 1 : s.capacity;
        if (d.received + n > room) return ERR_MEM;
        memcpy(s.buffer + d.received, bytes, size_t(n));
    } else if (s.callback[0]) {
        d.received += n;
        return net_deliver_packet(s.callback, d.L, bytes, n, d.received);
    } else {
        strbuf_add_bytes(d.text, bytes, size_t(n));
    }
    d.received += n;
    return 0;
}

// Takes bytes from the buffer by mode; *complete when the request is satisfied. 0 or an error code.
int process(Delivery &d, qmSockRecvBuffer *b, int mode, int64_t count, bool *complete) {
    if (mode == RECEIVELINE) {
        while (b->pos < b->fill) {
            const char ch = b->data[b->pos++];
            if (ch == '\r') continue;
            if (ch == '\n') {
                *complete = true;
                return 0;
            }
            if (const int rc = deliver(d, mode, &ch, 1)) return rc;
            if (d.c->closed) return 0; // the callback closed the connection
        }
        return 0;
    }
    int64_t take = b->fill - b->pos;
    if (mode == RECEIVEBYTES && count - d.received < take) take = count - d.received;
    const char *from = b->data + b->pos;
    b->pos += unsigned(take);
    if (const int rc = deliver(d, mode, from, take)) return rc;
    if (mode == RECEIVEBYTES && d.received >= count) *complete = true;
    return 0;
}

} // namespace

int net_deliver_packet(const int callback[2], qmVmState *L, const char *data, int64_t size, int64_t total) {
    vm_check_stack(L, 4);
    const int base = vm_get_top(L);
    vm_push_copy(L, callback[0]);
    vm_new_table(L);
    vm_push_number(L, 0);
    set_field(L, "action");
    vm_push_number(L, double(size));
    set_field(L, "size");
    vm_push_number(L, double(total));
    set_field(L, "total");
    vm_push_bytes(L, data, size_t(size));
    set_field(L, "data");
    if (callback[1]) {
        vm_push_copy(L, callback[1]);
        set_field(L, "userdata");
    }
    return call_callback(L, base);
}

int net_report_status(qmVmState *L, qmConnection *c) {
    if (c->status_ref == -1) return 0;
    // only changes are reported
    if (c->reported && c->last_action == c->action && c->last_count == c->count && c->last_total == c->total)
        return 0;
    c->reported = 1;
    c->last_action = c->action;
    c->last_count = c->count;
    c->last_total = c->total;
    vm_check_stack(L, 4);
    const int base = vm_get_top(L);
    vm_direct_get_index(L, VM_REGISTRY_INDEX, c->status_ref);
    vm_new_table(L);
    vm_push_number(L, c->action);
    set_field(L, "action");
    vm_push_number(L, double(c->count));
    set_field(L, "count");
    vm_push_number(L, double(c->total));
    set_field(L, "total");
    if (c->userdata_ref != -1) {
        vm_direct_get_index(L, VM_REGISTRY_INDEX, c->userdata_ref);
        set_field(L, "userdata");
    }
    const int rc = call_callback(L, base);
    // the callback cancelled its own transfer: stop here, the transfer goes when its step returns
    if (rc == 0 && async_op_cancelled()) return ERR_USERABORT;
    return rc;
}

int net_send_all(qmConnection *c, qmVmState *L, qmNetStep *step, const char *data, int64_t length,
                 int64_t *sent, int *error) {
    *error = 0;
    *sent = 0;
    if (length <= 0) return 0;
    double start = qmos_seconds_now();
    int64_t done = 0;
    for (;;) {
        int64_t pass = 0;
        int result = 0;
        while (done + pass < length && result == 0) {
            if (const int rc = pump(c, L)) {
                result = rc;
                break;
            }
            const int piece = int(length - done - pass < QMOS_SOCK_BUFFER_SIZE ? length - done - pass
                                                                               : QMOS_SOCK_BUFFER_SIZE);
            int n = 0;
            if (c->adapter) {
                const int rc = adapter_send(c->adapter, c->handle, data + done + pass, piece, &n);
                result = rc == ERR_SENDTIMEOUT ? -1 : rc;
                if (rc && rc != ERR_SENDTIMEOUT) *error = rc;
            } else {
                qmSocket *s = connection_socket(c);
                result = s->reader.send(s->reader.owner, data + done + pass, piece, &n, &s->timeout);
            }
            if (n > 0) {
                pass += n;
                if (c->status_ref != -1) {
                    c->count += n;
                    if (const int rc = net_report_status(L, c)) {
                        *error = rc;
                        result = rc;
                    }
                }
            }
        }
        if (pass == 0) {
            if (result != -1) return result;
            if (timed_out(start)) return -1;
        } else {
            done += pass;
            *sent = done;
            start = qmos_seconds_now();
            if (result != -1 && (result != 0 || done >= length)) return result;
        }
        if (step) return 0;
        short_wait(c, 2);
    }
}

int net_receive(qmConnection *c, qmVmState *L, qmNetStep *step, int mode, int64_t count, int wait,
                qmNetSink &sink, int64_t *received_out) {
    int64_t received = step ? step->received : 0;
    const bool to_text = !sink.stream && !sink.buffer && !sink.growable && !sink.callback[0];
    qmStrBuf text;
    if (to_text) strbuf_init(L, &text);
    Delivery d{L, c, sink, &text, received, step};
    double start = qmos_seconds_now();
    if (step && step->last_data == 0) step->last_data = start;
    int error = 0, status = 0;
    bool complete = false;
    qmSockRecvBuffer *b = connection_buffer(c);
    // Large bodies bound for memory or a stream skip the 8 KB buffer: the socket reads straight into
    // the block (or a big scratch block for a stream), which saves a copy and most system calls.
    const bool direct =
        !c->adapter && (sink.growable || sink.stream) && (mode == RECEIVEALL || mode == RECEIVEBYTES);
    for (;;) {
        if ((error = pump(c, L))) break;
        int st = 0;
        bool got = false;
        int64_t want = mode == RECEIVEBYTES ? count - received : kDirectPiece;
        if (want > kDirectPiece) want = kDirectPiece;
        // a block that has reached its bound reads through the buffer, so that only bytes that came
        // pass it (and a body that ends just there ends well)
        if (sink.growable && want > net_memory_body_limit - received) want = net_memory_body_limit - received;
        if (b->pos >= b->fill && direct && want > 0 &&
            (mode == RECEIVEALL || count - received >= QMOS_SOCK_BUFFER_SIZE)) {
            char *into = direct_scratch();
            if (sink.growable) {
                if ((error = net_block_grow(L, sink.growable, received + want))) break;
                into = vm_string_build_data(sink.growable) + received;
            } else if (!into) {
                error = ERR_MEM;
                break;
            }
            qmSocket *s = connection_socket(c);
            s->timeout.start = qmos_seconds_now();
            int n = 0;
            st = b->reader->recv(b->reader->owner, into, int(want), &n, &s->timeout);
            if (n > 0 && n <= want) {
                if (sink.stream && write_stream(sink.stream, into, n) != n) {
                    error = ERR_WRITE;
                    break;
                }
                received += n;
                got = true;
                if (mode == RECEIVEBYTES && received >= count) complete = true;
            }
        } else {
            if (b->pos >= b->fill) {
                int n = 0;
                if (c->adapter) {
                    const int rc = adapter_receive(c->adapter, c->handle, b->data, QMOS_SOCK_BUFFER_SIZE, &n);
                    st = rc == ERR_RECVCLOSED ? -2 : rc == ERR_RECVTIMEOUT ? -1 : rc;
                    if (st > 0) {
                        error = rc;
                        break;
                    }
                } else {
                    qmSocket *s = connection_socket(c);
                    s->timeout.start = qmos_seconds_now();
                    st = b->reader->recv(b->reader->owner, b->data, QMOS_SOCK_BUFFER_SIZE, &n, &s->timeout);
                }
                if (n < 0 || n > QMOS_SOCK_BUFFER_SIZE) n = 0;
                b->pos = 0;
                b->fill = unsigned(n);
            }
            if (b->pos < b->fill) {
                if ((error = process(d, b, mode, count, &complete))) break;
                got = true;
            }
        }
        if (c->closed) { // a callback closed the connection: the receive ends as at the peer's close
            status = -2;
            break;
        }
        if (got) {
            start = qmos_seconds_now();
            if (step) step->last_data = start;
            if (c->status_ref != -1) {
                c->count = received;
                if ((error = net_report_status(L, c))) break;
            }
            if (complete) {
                status = 0;
                break;
            }
            if (step) {
                step->received = received;
                if (st == 0) return 0;
            }
            continue;
        }
        if (complete || st != 0) {
            status = st;
            if (!wait || st != -1) break;
            if (step) {
                // the time-out counts from the last data of the transfer, across steps
                if (timed_out(step->last_data)) break;
                step->received = received;
                return 0;
            }
            if (timed_out(start)) break;
            short_wait(c, 1);
        }
    }
    if (mode == RECEIVEALL && status == -2 && received > 0) status = 0;
    if (complete) status = 0;
    *received_out = received;
    if (step) step->received = received;
    if ((!to_text && !sink.callback[0]) || error) {
        if (error) return error;
        if (mode == RECEIVELINE && sink.buffer) sink.buffer[received] = 0;
        if (script_end_flag) return ERR_USERABORT;
        if (status == -2) return ERR_RECVCLOSED;
        if (status == -1) return ERR_RECVTIMEOUT;
        if (status != 0) {
            set_error_string(qmos_sock_error_text(status));
            return ERR_SOCKET;
        }
        if (step) step->done = 1;
        return 0;
    }
    if (to_text)
        strbuf_finish(&text);
    else
        vm_push_string(L, "");
    vm_push_number(L, double(received));
    vm_push_number(L, mode != RECEIVEALL || status == 0);
    return 3;
}

int net_read_line(qmConnection *c, qmVmState *L, char *buffer, int size, int64_t *length) {
    qmNetSink sink;
    sink.buffer = buffer;
    sink.capacity = size;
    return net_receive(c, L, nullptr, RECEIVELINE, 0, 1, sink, length);
}
