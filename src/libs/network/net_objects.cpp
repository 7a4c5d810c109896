// Connections, servers and UDP objects: opening through the adapter chain or our own sockets,
// connecting to every resolved address in turn within the network time-out, binding, accepting,
// the event polls and closing.
#include "libs/network/net_objects.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <quillmere/qmplugin.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "libs/network/net_adapter.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "runtime/services.h"

// Opens, binds, accepts, polls and closes the network objects that scripts hold, on our own
// sockets or, for outgoing connections, an adapter plug-in. A qmNetObject is the listed node that
// a script's id refers to; the connection, server socket or UDP record is hung on it. Opening
// offers the host to the adapters first, then resolves it and tries the addresses in turn against
// one shared time budget. Closing unlinks the node before anything is released; a connection that
// a command is still working on is only marked, and qmConnectionUse frees it later.
qmNetState net_state;
qmNetObject *net_connections = nullptr;
qmNetObject *net_servers = nullptr;
qmNetObject *net_udp_objects = nullptr;
const char *net_online_host = "www.example.com";
int net_online_port = 80;

// A failed attempt leaves initialised at 0, so the next command tries again. net_free_all clears
// the flag when it shuts the layer down.
int net_init_sockets() {
    if (net_state.initialised) return 0;
    if (!qmos_sock_init()) return ERR_OPENSOCKET;
    net_state.initialised = 1;
    return 0;
}

// Everything but IPV4 and IPV6, IPUNKNOWN included, becomes AF_UNSPEC, which lets a lookup return
// either family.
int protocol_to_family(int protocol) {
    return protocol == IPV4 ? AF_INET : protocol == IPV6 ? AF_INET6 : AF_UNSPEC;
}

// Not a full inverse of protocol_to_family: IPUNKNOWN goes to AF_UNSPEC there and comes back from
// here as IPAUTO.
int family_to_protocol(int family) {
    return family == AF_UNSPEC ? IPAUTO : family == AF_INET ? IPV4 : family == AF_INET6 ? IPV6 : IPUNKNOWN;
}

// An adapter's handle belongs to the plug-in and must not be cast to qmSocket, so callers test
// adapter before they use the result.
qmSocket *connection_socket(qmConnection *c) {
    return c->adapter ? nullptr : static_cast<qmSocket *>(c->handle);
}

qmSockRecvBuffer *connection_buffer(qmConnection *c) {
    return c->adapter ? c->adapter_buffer : &static_cast<qmSocket *>(c->handle)->buffer;
}

namespace {

// The two references need -1 set by hand, because 0 would not read as "none".
qmConnection *new_connection() {
    auto *c = static_cast<qmConnection *>(qmos_alloc(int(sizeof(qmConnection)), 1));
    if (c) {
        c->status_ref = -1;
        c->userdata_ref = -1;
    }
    return c;
}

// Gives the record without opening anything: the descriptor comes from make_descriptor or, for an
// accepted peer, from net_poll_accept.
qmSocket *new_socket(int family) {
    auto *s = static_cast<qmSocket *>(qmos_alloc(int(sizeof(qmSocket)), 1));
    if (s) qmos_sock_setup(s, family);
    return s;
}

// A socket of the family and type, IPv6-only on AF_INET6, non-blocking: 0 or errno.
int make_descriptor(qmSocket *s, int family, int type, int protocol) {
    // A record reused for another address family gives up its old descriptor here, which would
    // otherwise leak.
    qmos_sock_close(s);
    if (const int rc = qmos_sock_create(s, family, type, protocol)) return rc;
    if (family == AF_INET6) {
        const int one = 1;
        // IPV6_V6ONLY keeps an IPv6 listener off the IPv4 side of its port, so that an IPv4 socket
        // can be bound there as well.
        setsockopt(s->descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    qmos_sock_set_nonblocking(s);
    // connect_any and bind_any compare this with the next address to decide whether the descriptor
    // can be reused.
    s->family = family;
    return 0;
}

void free_socket(qmSocket *s) {
    if (!s) return;
    qmos_sock_close(s);
    qmos_free(s);
}

// Tries every address getaddrinfo gives (or the answer gave) within the network time-out. Returns 0, a
// resolver code in *gai (with -1 as result), or the last socket code; *pump is the pump's stop code when
// it stopped.
int connect_any(qmVmState *L, qmSocket *s, const char *host, const char *service, int family, int type,
                const qmNetAnswer *answer, int *gai, int *pump) {
    *gai = 0;
    *pump = 0;
    // The clock starts before the lookup, so a slow lookup leaves less time for the connects.
    qmos_timeval start;
    qmos_time_now(&start);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = type;
    addrinfo *list = answer ? answer->list : nullptr;
    if (const int rc = answer ? answer->rc : qmos_getaddrinfo(host, service, &hints, &list)) {
        *gai = rc;
        return -1;
    }
    int result = -1;
    for (addrinfo *a = list; a; a = a->ai_next) {
        // A descriptor the caller already made is used for the first address of its family;
        // otherwise one is made to fit the address.
        if (s->descriptor < 0 || s->family != a->ai_family) {
            if (make_descriptor(s, a->ai_family, a->ai_socktype, a->ai_protocol)) continue;
        }
        qmos_timeval now;
        qmos_time_now(&now);
        qmos_time_sub(&now, &start);
        // What is left for all remaining addresses together: with a time-out of 10000 ms and 2 s
        // 500000 us gone, 10000 - 2500 = 7500 ms. The cast keeps the multiplication out of int
        // range trouble.
        long long budget = net_state.timeout_ms - ((long long)now.seconds * 1000 + now.microseconds / 1000);
        if (budget < 0) budget = 0;
        result = qmos_sock_connect(L, s, a->ai_addr, a->ai_addrlen, int(budget), pump);
        // Both cases leave the descriptor open: after success for the caller to use, after a pump
        // stop for the caller to close.
        if (result == 0 || *pump) break;
        // One attempt is made even with a budget of 0, so a connect that completes at once still
        // counts. When that attempt times out, the later addresses have no time left either.
        if (budget == 0 && result == -1) break;
        // a failed attempt leaves the descriptor unusable for another connect
        qmos_sock_close(s);
    }
    // A list from an answer stays the caller's; only one looked up here is freed.
    if (!answer) freeaddrinfo(list);
    return result;
}

// The pump's code comes first because rc and gai mean nothing once it stopped the connect. A
// lookup ended by a quit request has no error text and must not be turned into a socket error.
int socket_failure(int rc, int gai, int pump) {
    if (pump) return script_end_flag ? ERR_USERABORT : pump;
    if (gai == QMOS_LOOKUP_QUIT) return ERR_USERABORT;
    set_error_string(gai ? qmos_addrinfo_error_text(gai) : qmos_sock_error_text(rc));
    return ERR_SOCKET;
}

// Binds to the first address that works; 0, or a resolver code in *gai, or errno.
int bind_any(qmSocket *s, const char *host, int port, int family, int type, int *gai) {
    *gai = 0;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = type;
    addrinfo *list = nullptr;
    // A null host together with AI_PASSIVE yields the wildcard address, which is how "*" comes to
    // mean every interface.
    if (const int rc = qmos_getaddrinfo(host && strcmp(host, "*") ? host : nullptr, service, &hints, &list)) {
        *gai = rc;
        return -1;
    }
    // The result when the list offers no address to try.
    int result = EADDRNOTAVAIL;
    for (addrinfo *a = list; a; a = a->ai_next) {
        if (s->descriptor < 0 || s->family != a->ai_family) {
            if ((result = make_descriptor(s, a->ai_family, a->ai_socktype, a->ai_protocol))) continue;
        }
        if (type == SOCK_STREAM) {
            const int one = 1;
            // Lets a server bind its port again while connections of an earlier one linger in
            // TIME_WAIT. Datagram sockets have no such state and skip it.
            setsockopt(s->descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        result = qmos_sock_bind(s, a->ai_addr, a->ai_addrlen);
        if (result == 0) {
            s->family = a->ai_family;
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

// Walks the links rather than the nodes, so removing the head needs no special case. A node that
// is not in the list changes nothing.
void unlink_node(qmNetObject **list, qmNetObject *node) {
    for (qmNetObject **link = list; *link; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            return;
        }
    }
}

// Queued events refer to the node by address, so each close function calls this before it frees
// the node.
void purge(qmVmState *L, int type, qmNetObject *node) {
    if (network_event_services.event_purge_queued) network_event_services.event_purge_queued(L, type, node);
}

} // namespace

// Makes no descriptor: the bytes come from the reader, and the caller releases the result with
// connection_free.
qmConnection *connection_from_reader(const qmSockReader &reader) {
    qmConnection *c = new_connection();
    qmSocket *s = c ? new_socket(AF_INET) : nullptr;
    if (!s) {
        qmos_free(c);
        return nullptr;
    }
    s->reader = reader;
    c->handle = s;
    return c;
}

// Asks the adapters first and falls back to our own sockets only when none takes the host and
// neither the flags nor the adapter string forbid it. *out is set on success alone, so on an error
// the caller has nothing to free.
int open_connection(const char *host, int port, qmVmState *L, int protocol, const char *adapter,
                    const qmNetRequest *request, unsigned flags, qmConnection **out,
                    const qmNetAnswer *answer) {
    *out = nullptr;
    qmConnection *c = new_connection();
    if (!c) return ERR_MEM;
    void *handle = nullptr;
    qmPluginInfo *taker = adapter_open(host, port, adapter, request, flags, &c->adapter_handled, &handle);
    if (taker) {
        c->adapter_buffer = static_cast<qmSockRecvBuffer *>(qmos_alloc(int(sizeof(qmSockRecvBuffer)), 1));
        if (!c->adapter_buffer) {
            // No connection owns the handle yet, so connection_free could not close it and it has
            // to be closed directly.
            adapter_close(taker, handle);
            qmos_free(c);
            return ERR_MEM;
        }
        c->adapter = taker;
        c->handle = handle;
        *out = c;
        return 0;
    }
    if (flags & NETFLAG_ADAPTER_ONLY) {
        qmos_free(c);
        return ERR_UNKPROTOCOL;
    }
    // An empty or missing adapter name is checked as "default"; the string may name plug-ins only
    // and so rule out "inbuilt".
    if (!loader_string_allows(adapter && *adapter ? adapter : "default", "inbuilt", 0)) {
        qmos_free(c);
        set_error_string("connection refused");
        return ERR_SOCKET;
    }
    if (const int rc = net_init_sockets()) {
        qmos_free(c);
        return rc;
    }
    const int family = protocol_to_family(protocol);
    qmSocket *s = new_socket(family);
    if (!s) {
        qmos_free(c);
        return ERR_MEM;
    }
    // With AF_UNSPEC the family is unknown until an address is tried, and connect_any makes the
    // descriptor then.
    if (family != AF_UNSPEC) {
        if (const int rc = make_descriptor(s, family, SOCK_STREAM, 0)) {
            free_socket(s);
            qmos_free(c);
            set_error_string(qmos_sock_error_text(rc));
            return ERR_SOCKET;
        }
    }
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    int gai = 0, pump = 0;
    const int rc = connect_any(L, s, host, service, family, SOCK_STREAM, answer, &gai, &pump);
    if (rc != 0) {
        free_socket(s);
        qmos_free(c);
        return socket_failure(rc, gai, pump);
    }
    c->handle = s;
    *out = c;
    return 0;
}

// The count allows nesting: a receive (1) whose callback sends on the same connection (2) and then
// closes it leaves the record alive until the receive itself ends and the count is back at 0.
qmConnectionUse::qmConnectionUse(qmConnection *connection) : c(connection) {
    c->busy++;
}

qmConnectionUse::~qmConnectionUse() {
    if (--c->busy == 0 && c->closed) connection_free(c);
}

// Frees at once whatever busy says, so a listed connection goes through net_close_connection
// instead. Null is accepted, which lets callers pass the result of a failed open.
void connection_free(qmConnection *c) {
    if (!c) return;
    if (c->adapter) {
        adapter_close(c->adapter, c->handle);
        qmos_free(c->adapter_buffer);
    } else {
        free_socket(static_cast<qmSocket *>(c->handle));
    }
    qmos_free(c);
}

// Both halves of the id must match: a numbered object is {5, null}, an automatic one {0, its own
// node}. The id's kind also picks the error, and only a numbered one leaves its number for the
// message.
qmNetObject *find_net_object(qmNetObject *list, const qmidinfo *id, int not_found_code, int *code) {
    for (qmNetObject *n = list; n; n = n->next)
        if (n->header.id.id == id->id && n->header.id.handle == id->handle) return n;
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = not_found_code;
    }
    return nullptr;
}

// The node is in the list on return with its payload pointers still to be filled, so the caller
// sets them before anything can poll it.
qmNetObject *net_new_node(qmNetObject **list, int type, int id, int automatic) {
    auto *node = static_cast<qmNetObject *>(qmos_alloc(int(sizeof(qmNetObject)), 1));
    if (!node) return nullptr;
    node->header.type = type;
    node->header.id = automatic ? qmidinfo{0, node} : qmidinfo{id, nullptr};
    qmNetObject **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

int net_close_connection(qmVmState *L, const qmidinfo *id) {
    int code = 0;
    qmNetObject *n = find_net_object(net_connections, id, ERR_FINDCLIENT, &code);
    if (!n) return code;
    // Unlinked first, so that no lookup finds the object while it is being taken apart.
    unlink_node(&net_connections, n);
    if (n->connection && n->connection->busy)
        n->connection->closed = 1; // a receive's callback closed it: the receive ends first
    else
        connection_free(n->connection);
    purge(L, NET_EVENT_DATA, n);
    purge(L, NET_EVENT_DISCONNECT, n);
    free_object_data(L, n->header.data);
    // The id may lie inside this very node, as in net_free_all, so it must not be read from here
    // on.
    qmos_free(n);
    return 0;
}

int net_close_server(qmVmState *L, const qmidinfo *id) {
    int code = 0;
    qmNetObject *n = find_net_object(net_servers, id, ERR_FINDSERVER, &code);
    if (!n) return code;
    unlink_node(&net_servers, n);
    free_socket(n->socket);
    purge(L, NET_EVENT_CONNECT, n);
    free_object_data(L, n->header.data);
    qmos_free(n);
    return 0;
}

// Descriptor 0 is valid, so "none" is -1 and the test is >= 0.
void net_free_udp(qmUdpSocket *u) {
    if (!u) return;
    if (u->descriptor >= 0) close(u->descriptor);
    qmos_free(u);
}

int net_close_udp(qmVmState *L, const qmidinfo *id) {
    int code = 0;
    qmNetObject *n = find_net_object(net_udp_objects, id, ERR_FINDUDPOBJECT, &code);
    if (!n) return code;
    unlink_node(&net_udp_objects, n);
    net_free_udp(n->udp);
    purge(L, NET_EVENT_UDP, n);
    free_object_data(L, n->header.data);
    qmos_free(n);
    return 0;
}

// Each close unlinks the head it was given, which is what ends these loops. The socket layer goes
// down last, after the sockets have been closed.
void net_free_all(qmVmState *L) {
    while (net_connections)
        net_close_connection(L, &net_connections->header.id);
    while (net_servers)
        net_close_server(L, &net_servers->header.id);
    while (net_udp_objects)
        net_close_udp(L, &net_udp_objects->header.id);
    if (net_state.initialised) qmos_sock_shutdown();
    net_state.initialised = 0;
}

// Takes a concrete family; create_server_on settles IPAUTO beforehand. The descriptor is made
// first, so an unsupported family fails before any lookup, and bind_any then reuses it.
int net_create_server(int family, const char *interface_name, int port, int backlog, qmSocket **out) {
    *out = nullptr;
    qmSocket *s = new_socket(family);
    if (!s) return ERR_MEM;
    if (const int rc = make_descriptor(s, family, SOCK_STREAM, 0)) {
        free_socket(s);
        set_error_string(qmos_sock_error_text(rc));
        return ERR_SOCKET;
    }
    int gai = 0;
    int rc = bind_any(s, interface_name, port, family, SOCK_STREAM, &gai);
    if (rc == 0) rc = qmos_sock_listen(s, backlog);
    if (rc != 0) {
        free_socket(s);
        if (gai == QMOS_LOOKUP_QUIT) return ERR_USERABORT;
        set_error_string(gai ? qmos_addrinfo_error_text(gai) : qmos_sock_error_text(rc));
        return ERR_SOCKET;
    }
    *out = s;
    return 0;
}

int net_create_udp(int port, const char *host, int kind, int protocol, qmUdpSocket **out) {
    *out = nullptr;
    if (kind != UDPSERVER && kind != UDPCLIENT && kind != UDPNONE) return ERR_WRONGUSAGE;
    // A client is connected to one peer, so the wildcard makes no sense for it.
    if (kind == UDPCLIENT && !strcmp(host, "*")) return ERR_WRONGUSAGE;
    auto *u = static_cast<qmUdpSocket *>(qmos_alloc(int(sizeof(qmUdpSocket)), 1));
    if (!u) return ERR_MEM;
    u->descriptor = -1;
    u->family = protocol_to_family(protocol);
    // the work is done on a qmSocket whose descriptor moves to the UDP record afterwards
    qmSocket s;
    qmos_sock_setup(&s, u->family);
    // With IPAUTO the descriptor waits for an address. An object of kind UDPNONE then leaves here
    // with -1, and its first send makes the socket.
    if (u->family != AF_UNSPEC) {
        if (const int rc = make_descriptor(&s, u->family, SOCK_DGRAM, 0)) {
            qmos_free(u);
            set_error_string(qmos_sock_error_text(rc));
            return ERR_SOCKET;
        }
    }
    int code = 0;
    if (kind == UDPSERVER) {
        int gai = 0;
        const int rc = bind_any(&s, host, port, u->family, SOCK_DGRAM, &gai);
        if (rc) code = gai == QMOS_LOOKUP_QUIT ? ERR_USERABORT : ERR_SOCKET;
        if (code == ERR_SOCKET) set_error_string(gai ? qmos_addrinfo_error_text(gai) : qmos_sock_error_text(rc));
    } else if (kind == UDPCLIENT) {
        char service[16];
        snprintf(service, sizeof service, "%d", port);
        int gai = 0, pump = 0;
        const int rc = connect_any(nullptr, &s, host, service, u->family, SOCK_DGRAM, nullptr, &gai, &pump);
        if (rc) code = socket_failure(rc, gai, pump);
    }
    if (code) {
        qmos_sock_close(&s);
        qmos_free(u);
        return code;
    }
    // Ownership of the descriptor moves here. The local qmSocket must not be closed afterwards,
    // and its family is now the one really used.
    u->descriptor = s.descriptor;
    u->family = s.family;
    *out = u;
    return 0;
}

// ---- event polls

int net_poll_data(void *p) {
    auto *node = static_cast<qmNetObject *>(p);
    qmConnection *c = node->connection;
    // data_pending holds back further events until a receive clears it, so unread data is reported
    // once and not on every poll.
    if (c->adapter || node->data_pending || node->disconnected) return 0;
    qmSocket *s = connection_socket(c);
    // Bytes already read into the buffer no longer show on the descriptor, so they are looked for
    // before polling.
    if (s->buffer.pos < s->buffer.fill) {
        node->data_pending = 1;
        return 1;
    }
    s->timeout.start = qmos_seconds_now();
    if (qmos_sock_poll(s->descriptor, &s->timeout, 0) == 0) {
        node->data_pending = 1;
        return 1;
    }
    return 0;
}

int net_poll_disconnect(void *p) {
    auto *node = static_cast<qmNetObject *>(p);
    qmConnection *c = node->connection;
    if (c->adapter || node->disconnected) return 0;
    qmSocket *s = connection_socket(c);
    s->timeout.start = qmos_seconds_now();
    // -2 is the poll's answer for a closed peer. The flag makes the event fire once and also
    // silences net_poll_data.
    if (qmos_sock_poll(s->descriptor, &s->timeout, 0) == -2) {
        node->disconnected = 1;
        return 1;
    }
    return 0;
}

// Returns 1 with a new automatic connection node in *client, or 0 when nobody is waiting or memory
// is short.
int net_poll_accept(void *p, void **client) {
    auto *server = static_cast<qmNetObject *>(p);
    *client = nullptr;
    qmSocket *ls = server->socket;
    ls->timeout.start = qmos_seconds_now();
    sockaddr_storage address;
    socklen_t length = ls->family == AF_INET ? 16 : ls->family == AF_INET6 ? 28 : 128;
    int descriptor = -1;
    if (qmos_sock_accept(ls, &descriptor, reinterpret_cast<sockaddr *>(&address), &length, &ls->timeout) != 0)
        return 0;
    qmConnection *c = new_connection();
    qmSocket *s = c ? new_socket(ls->family) : nullptr;
    qmNetObject *node = s ? net_new_node(&net_connections, OBJ_CLIENT, 0, 1) : nullptr;
    // Each allocation depends on the one before, so this single test covers all three. The
    // accepted descriptor belongs to no record yet and is closed by hand.
    if (!node) {
        close(descriptor);
        qmos_free(s);
        qmos_free(c);
        return 0;
    }
    s->descriptor = descriptor;
    qmos_sock_set_nonblocking(s);
    c->handle = s;
    node->connection = c;
    *client = node;
    return 1;
}

// Works like net_poll_data without a buffer to look at; cmd_receive_udp_data clears the flag.
int net_poll_udp(void *p) {
    auto *node = static_cast<qmNetObject *>(p);
    if (node->data_pending) return 0;
    qmSockTimeout none{0, 0, 0};
    if (qmos_sock_poll(node->udp->descriptor, &none, 1) == 0) {
        node->data_pending = 1;
        return 1;
    }
    return 0;
}

int net_adapter_name(const qmidinfo *id, char *buffer, int size) {
    int code = 0;
    qmNetObject *n = find_net_object(net_connections, id, ERR_FINDCLIENT, &code);
    if (!n) return code;
    const char *name = n->connection->adapter ? loader_name(n->connection->adapter) : "inbuilt";
    snprintf(buffer, size_t(size), "%s", name);
    return 0;
}
