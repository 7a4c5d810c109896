// Sockets of the OS layer: non-blocking BSD sockets whose waits are poll() calls bounded by a time-out
// that travels with the socket. Every operation answers with a small code: 0 success, -1 time-out,
// -2 closed (peer gone, no descriptor, broken pipe), or a positive errno value. Script thread only.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

struct qmVmState;

// Seconds; a negative value means no limit. block bounds each single wait, total the whole operation
// counted from start (the caller sets start to qmos_seconds_now before an operation).
struct qmSockTimeout {
    double block;
    double total;
    double start;
};

// How the receive buffer reaches its connection: the socket's own entries, or (owner null) an adapter.
struct qmSockReader {
    void *owner;
    int (*send)(void *owner, const void *data, int length, int *sent, qmSockTimeout *t);
    int (*recv)(void *owner, void *buffer, int size, int *received, qmSockTimeout *t);
    const char *(*error_text)(int code);
};

constexpr int QMOS_SOCK_BUFFER_SIZE = 8192;

// Bytes between pos and fill are unread; when pos reaches fill the next read refills the whole buffer.
struct qmSockRecvBuffer {
    qmSockReader *reader;
    qmSockTimeout *timeout;
    unsigned pos;
    unsigned fill;
    char data[QMOS_SOCK_BUFFER_SIZE];
};

struct qmSocket {
    int descriptor; // -1 when closed
    qmSockReader reader;
    qmSockRecvBuffer buffer;
    qmSockTimeout timeout;
    int family; // 0, AF_INET or AF_INET6
};

// 1 (SIGPIPE ignored from now on); qmos_sock_shutdown releases nothing and gives 1.
int qmos_sock_init();
int qmos_sock_shutdown();

// Sets the descriptor to -1, wires the reader record and buffer to the socket, time-out {0, 0}.
void qmos_sock_setup(qmSocket *s, int family);
int qmos_sock_create(qmSocket *s, int family, int type, int protocol);
void qmos_sock_close(qmSocket *s);
void qmos_sock_set_nonblocking(qmSocket *s);
int qmos_sock_bind(qmSocket *s, const sockaddr *address, socklen_t length);
int qmos_sock_listen(qmSocket *s, int backlog);
// what: 1 readable, 2 writable, 3 connected (readable then means failed or closed: -2).
int qmos_sock_wait(int descriptor, int what, qmSockTimeout *t);
// Connects within a budget of milliseconds, pumping events every 10 ms; a stop of the pump gives -1
// with its code (1003 for a quit request) in *pump_error.
int qmos_sock_connect(qmVmState *L, qmSocket *s, const sockaddr *address, socklen_t length, int milliseconds,
                      int *pump_error);
int qmos_sock_accept(qmSocket *s, int *descriptor, sockaddr *address, socklen_t *length, qmSockTimeout *t);
int qmos_sock_send(qmSocket *s, const void *data, int length, int *sent, qmSockTimeout *t);
int qmos_sock_sendto(int descriptor, const void *data, int length, int *sent, const sockaddr *address,
                     socklen_t address_length, qmSockTimeout *t);
int qmos_sock_recv(qmSocket *s, void *buffer, int size, int *received, qmSockTimeout *t);
// One datagram; an empty one gives 0 with *received 0 (a datagram socket is never closed by its peer).
int qmos_sock_recvfrom(int descriptor, void *buffer, int size, int *received, sockaddr *address,
                       socklen_t *length, qmSockTimeout *t);
// Peeks one byte: 0 when data waits (with datagram set: a datagram, an empty one too), -2 closed, -1
// nothing within the time-out.
int qmos_sock_poll(int descriptor, qmSockTimeout *t, int datagram);

// Name lookups. Each runs on a thread of its own while the caller waits in qmos_wait_ready, so that a
// quit request ends the wait for a resolver that does not answer; a lookup given up so finishes on its
// thread and frees what it found. They answer what the system's call answers, or QMOS_LOOKUP_QUIT.
constexpr int QMOS_LOOKUP_QUIT = -10003;
int qmos_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **list);
// A lookup left to run while the caller goes on (an asynchronous transfer's): it looks for the answer
// when it likes and never waits. Null when no thread could be made for it (the caller then looks the
// name up with qmos_getaddrinfo). A name that needs no resolver is answered at once.
struct qmos_lookup;
qmos_lookup *qmos_start_getaddrinfo(const char *host, const char *service, const addrinfo *hints);
// 0 while the resolver works; 1 once it has answered, with qmos_getaddrinfo's result in *rc and its list
// in *list (the caller's to free; taken once).
int qmos_lookup_answer(qmos_lookup *lookup, int *rc, addrinfo **list);
// Lets it go, answered or not (one still running frees what it finds on its thread); null is allowed.
void qmos_lookup_free(qmos_lookup *lookup);
// IPv4 host entries, valid until the next call of either (main thread).
int qmos_resolve_address(const void *address, int length, hostent **entry);
int qmos_resolve_name(const char *name, hostent **entry);
// The system's getaddrinfo, or a stand-in that tests install.
extern int (*qmos_getaddrinfo_call)(const char *, const char *, const addrinfo *, addrinfo **);

// Seconds left to wait; -1 for no limit.
double net_timeout_left(const qmSockTimeout *t);
// -2 "closed", -1 "timeout", 0 null, else "unknown error".
const char *net_error_text(int code);
const char *qmos_sock_error_text(int code);
const char *qmos_resolver_error_text(int code);
const char *qmos_addrinfo_error_text(int code);

// One interface address as the list filter sees it.
struct qmos_ifaddr {
    const char *name;
    unsigned flags; // IFF_*
    const sockaddr *address;
};
// A block (free with qmos_free) of name, NUL, address text, NUL pairs ended by an empty name, from the
// machine's interfaces; null on failure. Loopback never, link-local only with all.
char *qmos_local_interfaces(int all);
// The same filter on a given list (tests feed synthetic ones).
char *qmos_filter_interfaces(const qmos_ifaddr *list, int count, int all);

// The first non-loopback interface with a hardware address as "%02X:...": 1, or 0 when none.
int qmos_mac_address(char *buffer, int size);
