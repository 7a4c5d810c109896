// The OS layer's sockets: non-blocking descriptors, waits through poll() (so descriptors above 1023
// work), sends with MSG_NOSIGNAL and SIGPIPE ignored, time-outs on the monotonic clock, the resolver
// calls, the error texts and the list of the machine's interface addresses.
#include "os/qmos_sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "os/qmos.h"
#include "os/qmos_timer.h"

namespace {

// Adapters that give the reader record the untyped owner it expects: qmos_sock_setup stores the
// socket itself as owner, so the cast back to qmSocket holds only for readers set up there.
int own_send(void *owner, const void *data, int length, int *sent, qmSockTimeout *t) {
    return qmos_sock_send(static_cast<qmSocket *>(owner), data, length, sent, t);
}

int own_recv(void *owner, void *buffer, int size, int *received, qmSockTimeout *t) {
    return qmos_sock_recv(static_cast<qmSocket *>(owner), buffer, size, received, t);
}

// Milliseconds for poll from the seconds left; -1 waits without limit. Rounded up so that a short
// remainder still waits rather than spinning.
int poll_ms(double seconds) {
    // A negative value is the "no limit" answer of net_timeout_left and must stay negative for the
    // wait. Zero stays 0, which looks once without waiting.
    if (seconds < 0) return -1;
    // 0.0004 s is 0.4 ms and becomes 1; cut down to 0 instead, the callers' loops would poll
    // without a pause until the time was up.
    const double ms = std::ceil(seconds * 1000.0);
    // Converting a double above the int range is undefined, so 3,000,000 s (3,000,000,000 ms) is
    // held at the largest int.
    return ms > 2147483647.0 ? 2147483647 : int(ms);
}

} // namespace

int qmos_sock_init() {
    // a handler that start-up installed already keeps a broken pipe from killing the program
    struct sigaction current {};
    // The first call only queries. SA_SIGINFO is tested before sa_handler is read, because with
    // that flag the handler lives in sa_sigaction, which may share the same storage.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    return 1;
}

int qmos_sock_shutdown() {
    return 1;
}

// Puts the socket into its closed state and ties its parts together. The reader and the buffer
// keep pointers into *s, so the structure must stay at its address afterwards; a copied or moved
// one would still work on the old socket.
void qmos_sock_setup(qmSocket *s, int family) {
    s->descriptor = -1;
    s->family = family;
    // A block limit of 0 makes qmos_sock_wait report a time-out at once, so until a caller sets
    // other limits, an operation that would have to wait ends with -1.
    s->timeout = {0, 0, 0};
    s->reader = {s, own_send, own_recv, qmos_sock_error_text};
    s->buffer.reader = &s->reader;
    s->buffer.timeout = &s->timeout;
    s->buffer.pos = 0;
    s->buffer.fill = 0;
}

// Returns 0 or errno. The descriptor starts in blocking mode, so qmos_sock_set_nonblocking or
// qmos_sock_bind has to follow before the time-outs of the calls below can work. The field is
// overwritten, so a descriptor still open in it must be closed first.
int qmos_sock_create(qmSocket *s, int family, int type, int protocol) {
    s->descriptor = socket(family, type | SOCK_CLOEXEC, protocol);
    return s->descriptor < 0 ? errno : 0;
}

// The descriptor is set to -1, so a second close does nothing and later calls see a closed socket
// instead of a number the system may have given to another file.
void qmos_sock_close(qmSocket *s) {
    if (s->descriptor != -1) close(s->descriptor);
    s->descriptor = -1;
}

// The send, receive and accept loops depend on this mode: only a call that fails with EAGAIN gets
// to qmos_sock_wait, where the time limits are applied.
void qmos_sock_set_nonblocking(qmSocket *s) {
    const int flags = fcntl(s->descriptor, F_GETFL);
    if (flags >= 0) fcntl(s->descriptor, F_SETFL, flags | O_NONBLOCK);
}

// Binds in blocking mode and leaves the descriptor non-blocking, whatever it was before. errno is
// taken into rc before the second fcntl, which could overwrite it.
int qmos_sock_bind(qmSocket *s, const sockaddr *address, socklen_t length) {
    const int flags = fcntl(s->descriptor, F_GETFL);
    if (flags >= 0) fcntl(s->descriptor, F_SETFL, flags & ~O_NONBLOCK);
    const int rc = bind(s->descriptor, address, length) == 0 ? 0 : errno;
    if (flags >= 0) fcntl(s->descriptor, F_SETFL, flags | O_NONBLOCK);
    return rc;
}

int qmos_sock_listen(qmSocket *s, int backlog) {
    return listen(s->descriptor, backlog) == 0 ? 0 : errno;
}

// Seconds the next wait may take: -1 for no limit, otherwise 0 or more. A negative block or total
// means that this limit is off; elapsed time counts from t->start, which the caller must have set
// when the operation began.
double net_timeout_left(const qmSockTimeout *t) {
    const double elapsed = qmos_seconds_now() - t->start;
    double total_left = t->total - elapsed;
    if (total_left < 0) total_left = 0;
    if (t->block < 0 && t->total < 0) return -1;
    if (t->block < 0) return total_left;
    // With the block limit alone, the time already spent is taken off it: a block of 5 s begun 2 s
    // ago leaves 3.
    if (t->total < 0) {
        const double left = t->block - elapsed;
        return left < 0 ? 0 : left;
    }
    // With both limits on, only the total shrinks and the block limit caps each wait in full:
    // block 3, total 10 and 4 s elapsed give min(3, 6) = 3, and at 9 s elapsed min(3, 1) = 1.
    return t->block < total_left ? t->block : total_left;
}

// Waits for the events in what and translates the result into the codes the socket calls share: 0
// ready, -1 time-out, -2 closed, a positive errno otherwise. A quit comes back as EINTR, which the
// callers return rather than retry, since they test errno and not this result.
int qmos_sock_wait(int descriptor, int what, qmSockTimeout *t) {
    // Tested before the descriptor, so a socket with a zero block limit answers "timeout" without
    // any system call.
    if (t->block == 0) return -1;
    if (descriptor < 0) return -2;
    switch (qmos_wait_ready(descriptor, what, poll_ms(net_timeout_left(t)))) {
    case QMOS_WAIT_TIMEOUT: return -1;
    case QMOS_WAIT_QUIT: return EINTR;
    case QMOS_WAIT_FAILED: return EBADF;
    default: break;
    }
    // A wait for both directions at once is treated as the wait for a connection. The second poll
    // has a time-out of 0 and only asks which of the events came.
    if (what == 3) {
        // readable, failed or closed before it was ever writable: no connection
        pollfd p{descriptor, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP))) return -2;
    }
    return 0;
}

// Returns 0 when connected, an errno on failure, -2 for a closed socket and -1 when the wait was
// given up. On -1, *pump_error tells the reasons apart: 0 is a time-out, anything else came from
// the event pump or a quit.
int qmos_sock_connect(qmVmState *L, qmSocket *s, const sockaddr *address, socklen_t length, int milliseconds,
                      int *pump_error) {
    *pump_error = 0;
    if (s->descriptor < 0) return -2;
    for (;;) {
        if (connect(s->descriptor, address, length) == 0) return 0;
        if (errno == EINTR) continue;
        // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on in the
        // kernel and the loop below follows it.
        if (errno != EAGAIN && errno != EINPROGRESS) return errno;
        break;
    }
    qmos_timeval start;
    qmos_time_now(&start);
    int code = 0;
    // Events are pumped once before the first wait and again after each wait that brought nothing,
    // so the program keeps handling them during a slow connect.
    if (qmos_pump_events(L, 0, &code)) {
        *pump_error = code ? code : 1003;
        return -1;
    }
    for (;;) {
        // Short waits of 10 ms set the pace of the pump. The limit is checked only after a wait,
        // so it is overrun by up to about one step: 25 ms ends after the third wait, near 30 ms,
        // and a limit of 0 still waits once.
        const int n = qmos_wait_ready(s->descriptor, QMOS_WAIT_READ | QMOS_WAIT_WRITE, 10);
        if (n == QMOS_WAIT_QUIT) {
            *pump_error = 1003;
            return -1;
        }
        if (n == QMOS_WAIT_FAILED) return EBADF;
        if (n == QMOS_WAIT_READY) {
            // the outcome of a non-blocking connect is the socket's pending error
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(s->descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
            return error;
        }
        qmos_timeval now;
        qmos_time_now(&now);
        qmos_time_sub(&now, &start);
        // Widened before the multiplication so that the seconds times 1000 cannot overflow a
        // narrower type.
        const long long elapsed = (long long)now.seconds * 1000 + now.microseconds / 1000;
        if (elapsed >= milliseconds) return -1;
        if (qmos_pump_events(L, 0, &code)) {
            *pump_error = code ? code : 1003;
            return -1;
        }
    }
}

// On 0, *descriptor is a new non-blocking descriptor that the caller owns; on any other result it
// is -1.
int qmos_sock_accept(qmSocket *s, int *descriptor, sockaddr *address, socklen_t *length, qmSockTimeout *t) {
    *descriptor = -1;
    if (s->descriptor < 0) return -2;
    // accept4 overwrites *length with the size of the peer's address, so the room the caller gave
    // is kept and restored before each try.
    const socklen_t room = *length;
    for (;;) {
        *length = room;
        const int d = accept4(s->descriptor, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (d >= 0) {
            *descriptor = d;
            return 0;
        }
        if (errno == EINTR) continue;
        // ECONNABORTED means that this client left before it was accepted. The listener itself is
        // still good, so the loop waits for the next client.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            if (const int rc = qmos_sock_wait(s->descriptor, 1, t)) return rc;
            continue;
        }
        return errno;
    }
}

// Makes one successful send at most: *sent may be less than length, and the caller has to send the
// rest. The send is tried first and the wait comes only when the kernel's buffer is full, so a
// zero time-out still sends what fits.
int qmos_sock_send(qmSocket *s, const void *data, int length, int *sent, qmSockTimeout *t) {
    *sent = 0;
    if (s->descriptor < 0) return -2;
    for (;;) {
        const ssize_t n = send(s->descriptor, data, size_t(length), MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = int(n);
            return 0;
        }
        // Both errors mean that the peer is gone, which the callers know as the one code -2,
        // "closed".
        if (errno == EPIPE || errno == ECONNRESET) return -2;
        if (errno == EINTR || errno == EPROTOTYPE) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int rc = qmos_sock_wait(s->descriptor, 2, t)) return rc;
            continue;
        }
        return errno;
    }
}

// The datagram counterpart of qmos_sock_send, on a bare descriptor and with a target address. Here
// only EPIPE counts as closed; ECONNRESET is returned as an errno.
int qmos_sock_sendto(int descriptor, const void *data, int length, int *sent, const sockaddr *address,
                     socklen_t address_length, qmSockTimeout *t) {
    *sent = 0;
    if (descriptor < 0) return -2;
    for (;;) {
        const ssize_t n = sendto(descriptor, data, size_t(length), MSG_NOSIGNAL, address, address_length);
        if (n >= 0) {
            *sent = int(n);
            return 0;
        }
        if (errno == EPIPE) return -2;
        if (errno == EINTR || errno == EPROTOTYPE) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int rc = qmos_sock_wait(descriptor, 2, t)) return rc;
            continue;
        }
        return errno;
    }
}

// Takes whatever has arrived, up to size bytes, and does not wait to fill the buffer. size must be
// above 0: a stream read of 0 bytes returns 0, which would be taken for the peer's close.
int qmos_sock_recv(qmSocket *s, void *buffer, int size, int *received, qmSockTimeout *t) {
    *received = 0;
    if (s->descriptor < 0) return -2;
    for (;;) {
        const ssize_t n = recv(s->descriptor, buffer, size_t(size), 0);
        if (n > 0) {
            *received = int(n);
            return 0;
        }
        // On a stream, 0 bytes are the orderly end sent by the peer, not a lack of data, which
        // would be EAGAIN.
        if (n == 0) return -2;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return -2;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int rc = qmos_sock_wait(s->descriptor, 1, t)) return rc;
            continue;
        }
        return errno;
    }
}

int qmos_sock_recvfrom(int descriptor, void *buffer, int size, int *received, sockaddr *address,
                       socklen_t *length, qmSockTimeout *t) {
    *received = 0;
    if (descriptor < 0) return -2;
    // Like accept4, recvfrom stores the sender's address length over *length, so each retry needs
    // the original room again.
    const socklen_t room = *length;
    for (;;) {
        *length = room;
        const ssize_t n = recvfrom(descriptor, buffer, size_t(size), 0, address, length);
        // a datagram socket has no closed state: 0 bytes are an empty datagram, taken like any other
        if (n >= 0) {
            *received = int(n);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int rc = qmos_sock_wait(descriptor, 1, t)) return rc;
            continue;
        }
        return errno;
    }
}

// Waits until a read would return something, without taking it: MSG_PEEK leaves the data queued
// for the next receive. Returns 0 when data waits, -2 when a stream has ended, -1 on time-out.
int qmos_sock_poll(int descriptor, qmSockTimeout *t, int datagram) {
    if (descriptor < 0) return -2;
    for (;;) {
        char byte;
        ssize_t n;
        if (datagram) {
            sockaddr_storage from;
            socklen_t length = sizeof from;
            n = recvfrom(descriptor, &byte, 1, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                         &length);
            // any datagram waits, an empty one too (0 bytes are no close here)
            if (n >= 0) return 0;
        } else {
            n = recv(descriptor, &byte, 1, MSG_PEEK);
            if (n > 0) return 0;
            if (n == 0) return -2;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return -2;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int rc = qmos_sock_wait(descriptor, 1, t)) return rc;
            continue;
        }
        return errno;
    }
}

// ---------------------------------------------------------------------------------------------------
// Name lookups

int (*qmos_getaddrinfo_call)(const char *, const char *, const addrinfo *, addrinfo **) = getaddrinfo;

namespace {

// One lookup, shared by the waiting caller and the thread that runs it: the last of the two to let go
// frees it.
struct Lookup {
    // The kind selects the call and where its answer goes: address_info fills list, the two others
    // fill entry, whose pointers lead into buffer.
    enum Kind { address_info, by_name, by_address } kind = address_info;
    // Starts at 2 for the caller and the thread. Where no thread runs it must be set to 1, or the
    // last let_go would never come.
    std::atomic<int> holders{2};
    std::atomic<bool> answered{false}; // the answer below is in (what the byte in done says, for the order)
    int done[2] = {-1, -1}; // the thread writes a byte into done[1] when the answer is in
    // Copies, not the caller's pointers: after a quit the caller returns while the thread may
    // still be reading them.
    std::string host, service;
    // Tell a null argument from an empty string, which a std::string alone cannot do.
    bool has_host = false, has_service = false;
    addrinfo hints{};
    unsigned char address[16] = {};
    int address_length = 0;
    int rc = 0;
    addrinfo *list = nullptr;
    hostent entry{};
    std::vector<char> buffer;
};

// fetch_sub returns the count before the subtraction, so the holder that sees 1 is the last one
// and frees. An answer list handed to a caller must have been set to null in the lookup before
// this, or it would be freed under that caller.
void let_go(Lookup *l) {
    if (l->holders.fetch_sub(1) != 1) return;
    if (l->list) freeaddrinfo(l->list);
    for (int fd : l->done)
        if (fd >= 0) close(fd);
    delete l;
}

// gethostbyname_r's or gethostbyaddr_r's answer as the callers knew it from the plain calls: 0, the
// resolver's code, errno, or -3.
int host_entry(Lookup *l) {
    // The resolver stores the names and addresses of the entry in this buffer, so the two must
    // live and die together.
    l->buffer.resize(1024);
    for (;;) {
        hostent *found = nullptr;
        int herr = 0;
        const int rc = l->kind == Lookup::by_name
                           ? gethostbyname_r(l->host.c_str(), &l->entry, l->buffer.data(), l->buffer.size(),
                                             &found, &herr)
                           : gethostbyaddr_r(l->address, socklen_t(l->address_length), AF_INET, &l->entry,
                                             l->buffer.data(), l->buffer.size(), &found, &herr);
        // ERANGE means that the answer did not fit. The buffer doubles from 1024 up to 1048576
        // bytes, ten steps at most, and each retry fills the entry afresh, so no pointer into the
        // old block remains.
        if (rc == ERANGE && l->buffer.size() < (1u << 20)) {
            l->buffer.resize(l->buffer.size() * 2);
            continue;
        }
        // The result pointer decides and not rc alone, since the call can return 0 without having
        // found an entry; -3 is left for a failure that gave no code at all.
        if (found) return 0;
        if (herr) return herr;
        return rc ? rc : -3;
    }
}

void run_lookup(Lookup *l) {
    if (l->kind == Lookup::address_info)
        l->rc = qmos_getaddrinfo_call(l->has_host ? l->host.c_str() : nullptr,
                                      l->has_service ? l->service.c_str() : nullptr, &l->hints, &l->list);
    else
        l->rc = host_entry(l);
}

void *lookup_thread(void *arg) {
    auto *l = static_cast<Lookup *>(arg);
    run_lookup(l);
    // The release store comes after the writes to rc, list and entry. A caller that reads true
    // with acquire therefore sees the whole answer.
    l->answered.store(true, std::memory_order_release);
    const char byte = 0;
    // The byte only wakes a caller that waits on the pipe; a lookup started without a pipe is
    // asked through answered instead. The thread still holds the lookup here, so the descriptors
    // cannot have been closed yet.
    if (l->done[1] >= 0) (void)!write(l->done[1], &byte, 1);
    let_go(l);
    return nullptr;
}

// Starts the lookup's thread; false (the caller then holds the lookup alone and runs it itself) when
// none could be made.
bool start_lookup(Lookup *l) {
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        // Nobody joins the thread: after a quit it runs on alone, and its own let_go cleans up.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // the end signals go to threads that can give up on what they wait for, never to this one
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits the signal mask of its creator, so the signals are blocked around
        // pthread_create and the caller's mask is put back right after it.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        started = pthread_create(&thread, &attr, lookup_thread, l) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (!started) l->holders = 1;
    return started;
}

// Runs the lookup and waits for it: true with the answer in *l, which the caller then lets go; false when
// a quit request ended the wait (the lookup is let go). Without a thread it runs here.
bool look_up(Lookup *l) {
    // When the pipe or the thread cannot be made, the lookup runs in the calling thread and blocks
    // it until the resolver answers; a quit cannot end it then.
    if (pipe2(l->done, O_CLOEXEC) != 0 || !start_lookup(l)) {
        l->holders = 1;
        run_lookup(l);
        return true;
    }
    for (;;) {
        const int w = qmos_wait_ready(l->done[0], QMOS_WAIT_READ, -1);
        if (w == QMOS_WAIT_QUIT) {
            // The resolver call cannot be cut short, so the thread is left to finish. It becomes
            // the last holder and frees the lookup.
            let_go(l);
            return false;
        }
        // The flag decides, not the readiness of the pipe, so the loop also ends when the wait
        // itself fails.
        if (l->answered.load(std::memory_order_acquire)) return true;
        if (w == QMOS_WAIT_FAILED) usleep(1000); // no descriptor to wait on: look every millisecond
    }
}

// Holds a full lookup because the hostent points into its buffer. There is no lock on it, so the
// two resolve calls must not run at the same time.
Lookup *g_last_entry = nullptr; // the lookup whose host entry the callers hold

int resolve_entry(Lookup *l, hostent **entry) {
    *entry = nullptr;
    // The entry from the previous call becomes invalid here, even if the new lookup fails. A
    // caller that still needs it must have copied it.
    if (g_last_entry) {
        let_go(g_last_entry);
        g_last_entry = nullptr;
    }
    if (!look_up(l)) return QMOS_LOOKUP_QUIT;
    if (l->rc != 0) {
        const int rc = l->rc;
        let_go(l);
        return rc;
    }
    g_last_entry = l;
    *entry = &l->entry;
    return 0;
}

// A lookup of the name, or null when it needs none: no name, a numeric address (the answer is then in
// *list and *rc) or no memory (EAI_MEMORY in *rc).
Lookup *address_lookup(const char *host, const char *service, const addrinfo *hints, addrinfo **list,
                       int *rc) {
    *list = nullptr;
    // Without a host there is no name to ask a server for, so this is answered directly in the
    // calling thread.
    if (!host) {
        *rc = getaddrinfo(nullptr, service, hints, list);
        return nullptr;
    }
    addrinfo numeric = hints ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(host, service, &numeric, list) == 0) {
        *rc = 0;
        return nullptr;
    }
    *list = nullptr;
    auto *l = new (std::nothrow) Lookup;
    *rc = EAI_MEMORY;
    if (!l) return nullptr;
    l->has_host = true;
    l->host = host;
    l->has_service = service != nullptr;
    if (service) l->service = service;
    if (hints) l->hints = *hints;
    return l;
}

} // namespace

// The handle of a lookup that the caller polls. While lookup is set, the handle is one of its two
// holders; after that, rc and list carry the answer.
struct qmos_lookup {
    Lookup *lookup; // null: answered when started
    int rc;
    addrinfo *list;
};

// Starts a lookup and returns without waiting for a name query. No pipe is made, since
// qmos_lookup_answer reads the flag. Null means that memory or a thread was lacking; a numeric
// address gives a handle that is already answered.
qmos_lookup *qmos_start_getaddrinfo(const char *host, const char *service, const addrinfo *hints) {
    auto *o = new (std::nothrow) qmos_lookup{};
    if (!o) return nullptr;
    o->lookup = address_lookup(host, service, hints, &o->list, &o->rc);
    // No thread ever shared this lookup, so it can be deleted directly instead of through let_go.
    if (o->lookup && !start_lookup(o->lookup)) {
        delete o->lookup;
        delete o;
        return nullptr;
    }
    return o;
}

// Returns 0 while the lookup runs and 1 with the answer. The list passes to the caller on the
// first 1; later calls give the same rc with a null list.
int qmos_lookup_answer(qmos_lookup *o, int *rc, addrinfo **list) {
    if (Lookup *l = o->lookup) {
        if (!l->answered.load(std::memory_order_acquire)) return 0;
        o->rc = l->rc;
        o->list = l->list;
        // Taken out of the lookup before let_go, which would otherwise free the list just copied
        // to the handle.
        l->list = nullptr;
        let_go(l);
        o->lookup = nullptr;
    }
    *rc = o->rc;
    *list = o->list;
    o->list = nullptr; // the caller's now
    return 1;
}

// May be called at any stage. A running lookup is only let go and its thread frees it later; a
// list that was never collected is freed here.
void qmos_lookup_free(qmos_lookup *o) {
    if (!o) return;
    if (o->lookup) let_go(o->lookup);
    if (o->list) freeaddrinfo(o->list);
    delete o;
}

// The blocking form: it waits in look_up, which a quit can end. In that case *list is still the
// null that address_lookup stored.
int qmos_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **list) {
    int rc = 0;
    auto *l = address_lookup(host, service, hints, list, &rc);
    if (!l) return rc;
    if (!look_up(l)) return QMOS_LOOKUP_QUIT;
    rc = l->rc;
    *list = l->list;
    l->list = nullptr; // the caller's now
    let_go(l);
    return rc;
}

int qmos_resolve_address(const void *address, int length, hostent **entry) {
    auto *l = new (std::nothrow) Lookup;
    if (!l || length <= 0 || length > int(sizeof l->address)) {
        delete l;
        *entry = nullptr;
        return l ? EINVAL : ENOMEM;
    }
    l->kind = Lookup::by_address;
    std::memcpy(l->address, address, size_t(length));
    l->address_length = length;
    return resolve_entry(l, entry);
}

int qmos_resolve_name(const char *name, hostent **entry) {
    auto *l = new (std::nothrow) Lookup;
    if (!l) {
        *entry = nullptr;
        return ENOMEM;
    }
    // The kind must be set before resolve_entry starts the thread, which chooses its resolver call
    // by it.
    l->kind = Lookup::by_name;
    l->host = name;
    return resolve_entry(l, entry);
}

const char *net_error_text(int code) {
    if (code == -2) return "closed";
    if (code == -1) return "timeout";
    if (code == 0) return nullptr;
    return "unknown error";
}

// Codes of 0 and below are this layer's own (0 gives null, -1 "timeout", -2 "closed"); positive
// ones are errno values.
const char *qmos_sock_error_text(int code) {
    if (code <= 0) return net_error_text(code);
    return strerror(code);
}

const char *qmos_resolver_error_text(int code) {
    // The quit code is compared first, so that it gets its own text and is not taken for one of
    // the general codes.
    if (code == QMOS_LOOKUP_QUIT) return "interrupted";
    if (code <= 0) return net_error_text(code);
    return hstrerror(code);
}

const char *qmos_addrinfo_error_text(int code) {
    switch (code) {
    case 0: return nullptr;
    case QMOS_LOOKUP_QUIT: return "interrupted";
    case EAI_AGAIN: return "temporary failure in name resolution";
    case EAI_BADFLAGS: return "invalid value for ai_flags";
    case EAI_FAIL: return "non-recoverable failure in name resolution";
    case EAI_FAMILY: return "ai_family not supported";
    case EAI_MEMORY: return "memory allocation failure";
    case EAI_NONAME: return "host or service not provided, or not known";
    case EAI_SERVICE: return "service not supported for socket type";
    case EAI_SOCKTYPE: return "ai_socktype not supported";
    case EAI_SYSTEM: return strerror(errno);
    case EAI_OVERFLOW: return "argument buffer overflow";
    default: return gai_strerror(code);
    }
}

// ---- interface addresses

namespace {

constexpr int kInterfaceBlock = 65536;

// 1 when the address passes the filter.
bool keep_address(const sockaddr *a, int all) {
    if (a->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        // IPv6 forms that merely wrap an IPv4 address are dropped even when all is set.
        if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) return false;
        if (IN6_IS_ADDR_LINKLOCAL(&v6) && !all) return false;
        return true;
    }
    if (a->sa_family == AF_INET) {
        const uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr);
        // The address is in host order here, so the mask keeps its first two bytes: 0xA9FE is
        // 169.254, the IPv4 link-local range, which is listed only with all, as for IPv6.
        if ((v4 & 0xFFFF0000u) == 0xA9FE0000u && !all) return false;
        return true;
    }
    // Other families, such as the AF_PACKET entries that getifaddrs also returns, have no address
    // text to list.
    return false;
}

} // namespace

char *qmos_filter_interfaces(const qmos_ifaddr *list, int count, int all) {
    char *block = static_cast<char *>(qmos_alloc(kInterfaceBlock, 1));
    if (!block) return nullptr;
    int used = 0;
    for (int i = 0; i < count; i++) {
        const qmos_ifaddr &e = list[i];
        // getifaddrs may report an interface without an address, so the pointer is tested before
        // keep_address reads through it.
        if (!e.address || !e.name || (e.flags & IFF_LOOPBACK)) continue;
        if (!keep_address(e.address, all)) continue;
        char text[256];
        // inet_ntop wants the bare address and not the sockaddr around it, and the two families
        // keep it at different offsets. keep_address let only these two through, so "not IPv6"
        // means IPv4 here.
        const void *raw =
            e.address->sa_family == AF_INET6
                ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(e.address)->sin6_addr)
                : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(e.address)->sin_addr);
        if (!inet_ntop(e.address->sa_family, raw, text, sizeof text)) continue;
        const int name_len = int(strlen(e.name)) + 1, text_len = int(strlen(text)) + 1;
        // one byte stays for the empty name that ends the list
        if (used + name_len + text_len + 1 > kInterfaceBlock) continue;
        memcpy(block + used, e.name, size_t(name_len));
        used += name_len;
        memcpy(block + used, text, size_t(text_len));
        used += text_len;
    }
    // The size test above kept this byte free, so the write stays inside the block even when the
    // list is full.
    block[used] = 0;
    return block;
}

// Copies the system's list into plain records so that the filtering works on any list it is given.
// Null means failure; a machine with no matching address gives an empty list instead.
char *qmos_local_interfaces(int all) {
    ifaddrs *head = nullptr;
    if (getifaddrs(&head) != 0) return nullptr;
    int count = 0;
    for (ifaddrs *i = head; i; i = i->ifa_next)
        count++;
    // The extra record keeps the requested size above zero when the system reports no interface.
    qmos_ifaddr *list = static_cast<qmos_ifaddr *>(qmos_alloc(int(sizeof(qmos_ifaddr)) * (count + 1), 1));
    char *block = nullptr;
    if (list) {
        int n = 0;
        for (ifaddrs *i = head; i; i = i->ifa_next)
            list[n++] = {i->ifa_name, i->ifa_flags, i->ifa_addr};
        block = qmos_filter_interfaces(list, n, all);
        qmos_free(list);
    }
    // The records borrow their names and addresses from this list, so it is freed only after the
    // filter has copied the text into the block.
    freeifaddrs(head);
    return block;
}

// Writes the hardware address of the first suitable interface, in the order getifaddrs gives, and
// returns 1, or 0 with the buffer untouched. The text is 17 characters and its NUL, so size should
// be at least 18; snprintf cuts it short in a smaller buffer.
int qmos_mac_address(char *buffer, int size) {
    ifaddrs *head = nullptr;
    if (getifaddrs(&head) != 0) return 0;
    int found = 0;
    for (ifaddrs *i = head; i && !found; i = i->ifa_next) {
        // On Linux the hardware address comes in the AF_PACKET entry of an interface, not in its
        // IP entries.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        if (ll->sll_halen != 6) continue;
        const unsigned char *m = ll->sll_addr;
        // The OR is zero only when all six bytes are, as with interfaces that have no real
        // hardware address; these are passed over.
        if (!(m[0] | m[1] | m[2] | m[3] | m[4] | m[5])) continue;
        snprintf(buffer, size_t(size), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        found = 1;
    }
    freeifaddrs(head);
    return found;
}
