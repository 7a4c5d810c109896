// The network library's commands, their one table, the constants and the opener. Commands read their
// arguments and map results; connections, servers and UDP objects live in net_objects.cpp, the byte
// moving in net_io.cpp and the HTTP/FTP client in http_client.cpp.
#include "libs/network/network_commands.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quillmere/qmplugin.h>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "libs/network/http_client.h"
#include "libs/network/net_adapter.h"
#include "libs/network/net_io.h"
#include "libs/network/net_objects.h"
#include "os/qmos.h"
#include "os/qmos_sockets.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Reads script arguments, calls the object and transfer layers and turns their outcome into pushed
// results or an error code. A command returns the number of values it pushed, or an ERR_ code
// whose text or number was set just before where it needs one. Commands that create an object
// check their arguments, close any object with the same number, open the new one and only then
// list it; an automatic id is returned to the script as a reference to the node. Defaults for
// protocol and time-out come from net_state, which open_network_library resets before it hooks the
// event polls in.
int socket_error(const char *text) {
    set_error_string(text ? text : "");
    return ERR_SOCKET;
}

// A lookup that failed, or that a quit request ended.
int lookup_error(int rc) {
    // Keeps a quit request apart from a real failure, so that it ends the script instead of
    // appearing as a socket error.
    return rc == QMOS_LOOKUP_QUIT ? ERR_USERABORT : socket_error(qmos_addrinfo_error_text(rc));
}

// On null the caller returns *code, which find_net_object has filled.
qmNetObject *connection_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_net_object(net_connections, &id, ERR_FINDCLIENT, code);
}

// The optional table may override the protocol, ask for TLS and name an adapter; without it the
// library's protocol and an empty adapter string apply.
int cmd_open_connection(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *host = arg_check_string(L, 2, nullptr);
    const int port = arg_check_integer(L, 3);
    int protocol = net_state.protocol, ssl = 0;
    char adapter[256] = "";
    if (vm_get_top(L) >= 4) {
        arg_check_table(L, 4);
        opt_get_int(L, 4, "protocol", &protocol, nullptr);
        opt_get_int(L, 4, "ssl", &ssl, nullptr);
        opt_get_string(L, 4, "adapter", adapter, sizeof adapter, nullptr);
    }
    // Port 0 is refused here, unlike for servers and UDP objects, where it lets the system choose
    // one.
    if (port < 1 || port > 65535) return ERR_WRONGUSAGE;
    // The old connection goes before the new one is tried, so if opening fails the number refers
    // to nothing.
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (find_net_object(net_connections, &old, ERR_FINDCLIENT, &unused)) net_close_connection(L, &old);
    }
    qmConnection *c = nullptr;
    if (const int rc = open_connection(host, port, L, protocol, adapter, nullptr, ssl ? NETFLAG_SSL : 0, &c))
        return rc;
    qmNetObject *node = net_new_node(&net_connections, OBJ_CLIENT, id, automatic);
    // The connection is in no list yet, so it is freed directly and not through
    // net_close_connection.
    if (!node) {
        connection_free(c);
        return ERR_MEM;
    }
    node->connection = c;
    // A numbered object pushes nothing, since the script already knows its id; an automatic one is
    // reachable only through this reference.
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_connection(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return net_close_connection(L, &id);
}

// For IPAUTO the interface name is resolved first, merely to learn which families it has;
// net_create_server then resolves it again for the family it is given.
int create_server_on(int protocol, const char *interface_name, int port, int backlog, qmSocket **out) {
    if (protocol != IPAUTO)
        return net_create_server(protocol_to_family(protocol), interface_name, port, backlog, out);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (const int rc = qmos_getaddrinfo(interface_name, nullptr, &hints, &list)) return lookup_error(rc);
    int result = ERR_SOCKET;
    for (addrinfo *a = list; a; a = a->ai_next) {
        result = net_create_server(a->ai_family == AF_INET ? AF_INET : AF_INET6, interface_name, port,
                                   backlog, out);
        // Only a socket error moves on to the next family. Success, lack of memory and a quit
        // request all end the loop at once.
        if (result != ERR_SOCKET) break;
    }
    freeaddrinfo(list);
    return result;
}

int cmd_create_server(qmVmState *L) {
    check_args(L, 1, 5, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int port = arg_opt_integer(L, 2, 0);
    const char *interface_name = arg_opt_string(L, 3, "*", nullptr);
    const int backlog = arg_opt_integer(L, 4, 32);
    const int protocol = arg_opt_integer(L, 5, net_state.protocol);
    if (port < 0 || port > 65535) return ERR_WRONGUSAGE;
    if (const int rc = net_init_sockets()) return rc;
    if (!strcmp(interface_name, "*")) interface_name = protocol == IPV6 ? "::" : "0.0.0.0";
    // The old server must be closed before binding: while it still listens on the same port, the
    // new bind would fail.
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (find_net_object(net_servers, &old, ERR_FINDSERVER, &unused)) net_close_server(L, &old);
    }
    qmSocket *s = nullptr;
    if (const int rc = create_server_on(protocol, interface_name, port, backlog, &s)) return rc;
    qmNetObject *node = net_new_node(&net_servers, OBJ_SERVER, id, automatic);
    if (!node) {
        qmos_sock_close(s);
        qmos_free(s);
        return ERR_MEM;
    }
    node->socket = s;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_server(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return net_close_server(L, &id);
}

// Pushes the number of bytes that went out, so a script detects a time-out or a closed peer by
// comparing it with the length it passed.
int cmd_send_data(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmNetObject *n = connection_arg(L, 1, &code);
    if (!n) return code;
    size_t length = 0;
    const char *data = arg_check_string(L, 2, &length);
    int64_t sent = 0;
    int error = 0;
    // The status callback may close this connection during the send. That frees the node, so n
    // must not be used after the call, while the record itself lives until this guard ends.
    qmConnectionUse use(n->connection);
    const int rc = net_send_all(n->connection, L, nullptr, data, int64_t(length), &sent, &error);
    // a quit request ends the script; everything else shows only in the count
    if (error == ERR_USERABORT || rc == ERR_USERABORT || script_end_flag) return ERR_USERABORT;
    vm_push_number(L, double(sent));
    return 1;
}

// The argument layout depends on the mode: RECEIVEALL takes a wait flag and then a callback at 4,
// RECEIVEBYTES a count and then a callback at 4, and RECEIVELINE a callback at 3. The value after
// the callback is its user data.
int cmd_receive_data(qmVmState *L) {
    check_args(L, 1, 6, 0, 0);
    int code = 0;
    qmNetObject *n = connection_arg(L, 1, &code);
    if (!n) return code;
    const int mode = arg_opt_integer(L, 2, RECEIVEALL);
    int wait = 1;
    int64_t count = 0;
    int first_callback = 0;
    if (mode == RECEIVEALL) {
        // Passing nil keeps the default of waiting, which lets a script skip this argument and
        // still give a callback.
        if (vm_type(L, 3) > QM_TNIL) wait = arg_check_integer(L, 3) != 0;
        first_callback = 4;
    } else if (mode == RECEIVELINE) {
        first_callback = 3;
    } else if (mode == RECEIVEBYTES) {
        const double c = arg_check_number(L, 3);
        // Written as a negated comparison so that NaN is refused along with 0 and negative counts.
        if (!(c > 0)) return ERR_WRONGUSAGE;
        // Converting a double beyond the int64_t range is undefined, so anything above 9.2e18,
        // just under 2^63, is capped first.
        count = c > 9.2e18 ? INT64_MAX : int64_t(c);
        // Catches fractions: 0.5 passes the test above but truncates to 0.
        if (count <= 0) return ERR_WRONGUSAGE;
        first_callback = 4;
    } else {
        return ERR_WRONGUSAGE;
    }
    qmNetSink sink;
    if (vm_type(L, first_callback) > QM_TNIL) {
        if (vm_type(L, first_callback) != QM_TFUNCTION) {
            set_error_number(first_callback);
            return ERR_FUNCEXPECTED;
        }
        sink.callback[0] = first_callback;
        // Index 0 means no user data, so the position is stored only when the argument is there.
        if (vm_get_top(L) >= first_callback + 1) sink.callback[1] = first_callback + 1;
    }
    int64_t received = 0;
    int rc = 0;
    qmConnection *c = n->connection;
    {
        // The inner block sets the guard's lifetime: closed has to be read while the guard holds
        // the record, because its destructor may free it.
        qmConnectionUse use(c);
        rc = net_receive(c, L, nullptr, mode, count, wait, sink, &received);
        if (c->closed) return rc; // the callback closed it: the node is gone
    }
    // Three results mean the receive delivered, so net_poll_data may report this connection again.
    if (rc == 3) n->data_pending = 0;
    return rc;
}

// The peer or local side of an object: address text, port, protocol.
int address_info(qmVmState *L, bool peer, int what) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int kind = arg_opt_integer(L, 2, NETWORKCONNECTION);
    int code = 0, descriptor = -1, family = 0;
    // what selects the answer: 0 the address text, 1 the port, 2 the protocol. peer selects the
    // remote side over the local one.
    if (kind == NETWORKCONNECTION) {
        qmNetObject *n = find_net_object(net_connections, &id, ERR_FINDCLIENT, &code);
        if (!n) return code;
        qmConnection *c = n->connection;
        if (c->adapter) {
            if (what == 2) {
                // An adapter connection has no socket family to look up, so it answers 0, the
                // value of IPAUTO.
                vm_push_number(L, 0);
                return 1;
            }
            char text[256] = {0};
            int port = 0;
            // Gives 1 for the local address, 2 for the local port, 3 for the peer's address and 4
            // for its port.
            const int tag = (peer ? 3 : 1) + (what == 1 ? 1 : 0);
            // The tag's value is the address the adapter writes its answer to, an int for a port
            // and the text buffer otherwise; the zero entry ends the list.
            const qmTagItem tags[2] = {
                {tag, what == 1 ? reinterpret_cast<intptr_t>(&port) : reinterpret_cast<intptr_t>(text)},
                {0, 0}};
            if (const int rc = adapter_info(c->adapter, c->handle, tags)) return rc;
            if (what == 1)
                vm_push_number(L, port);
            else
                vm_push_string(L, text);
            return 1;
        }
        descriptor = connection_socket(c)->descriptor;
        // A listening server has no peer, so asking for one falls through to ERR_WRONGUSAGE.
        family = connection_socket(c)->family;
    } else if (kind == NETWORKSERVER && !peer) {
        qmNetObject *n = find_net_object(net_servers, &id, ERR_FINDSERVER, &code);
        if (!n) return code;
        descriptor = n->socket->descriptor;
        family = n->socket->family;
    } else if (kind == NETWORKUDP) {
        qmNetObject *n = find_net_object(net_udp_objects, &id, ERR_FINDUDPOBJECT, &code);
        if (!n) return code;
        // Only a UDPCLIENT is connected to one peer; the other kinds name the receiver with each
        // send.
        if (peer && n->kind != UDPCLIENT) return ERR_WRONGUSAGE;
        descriptor = n->udp->descriptor;
        family = n->udp->family;
    } else {
        return ERR_WRONGUSAGE;
    }
    // Answered from the stored family without a system call. A UDPNONE object made with IPAUTO
    // therefore reports IPAUTO until its first send picks a family.
    if (what == 2) {
        vm_push_number(L, family_to_protocol(family));
        return 1;
    }
    sockaddr_storage a;
    socklen_t length = sizeof a;
    const int rc = peer ? getpeername(descriptor, reinterpret_cast<sockaddr *>(&a), &length)
                        : getsockname(descriptor, reinterpret_cast<sockaddr *>(&a), &length);
    if (rc != 0) return socket_error(strerror(errno));
    // Six bytes hold the longest port, "65535", and its NUL. The numeric flags below keep
    // getnameinfo from asking a name server.
    char host[46], port[6];
    if (const int g = getnameinfo(reinterpret_cast<sockaddr *>(&a), length, host, sizeof host, port,
                                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV))
        return socket_error(gai_strerror(g));
    if (what == 1)
        vm_push_number(L, atoi(port));
    else
        vm_push_string(L, host);
    return 1;
}

int cmd_get_connection_ip(qmVmState *L) {
    return address_info(L, true, 0);
}
int cmd_get_connection_port(qmVmState *L) {
    return address_info(L, true, 1);
}
int cmd_get_connection_protocol(qmVmState *L) {
    return address_info(L, true, 2);
}
int cmd_get_local_ip(qmVmState *L) {
    return address_info(L, false, 0);
}
int cmd_get_local_port(qmVmState *L) {
    return address_info(L, false, 1);
}
int cmd_get_local_protocol(qmVmState *L) {
    return address_info(L, false, 2);
}

int cmd_get_host_name(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    char name[256];
    if (gethostname(name, sizeof name) != 0) return ERR_HOSTNAME;
    // gethostname may leave a truncated name without a terminator, so the last byte is set in any
    // case.
    name[sizeof name - 1] = 0;
    vm_push_string(L, name);
    return 1;
}

// The IPv4 host entry of a dotted address (reverse) or a name.
int lookup_v4(const char *host, hostent **entry) {
    in_addr a;
    const int rc = inet_pton(AF_INET, host, &a) == 1 ? qmos_resolve_address(&a, sizeof a, entry)
                                                     : qmos_resolve_name(host, entry);
    if (rc == QMOS_LOOKUP_QUIT) return ERR_USERABORT;
    if (rc) return socket_error(qmos_resolver_error_text(rc));
    return 0;
}

// The two protocols take different routes: IPv6 goes through getaddrinfo, IPv4 through the host
// entry that cmd_to_host_name uses too.
int cmd_to_ip(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *host = arg_check_string(L, 1, nullptr);
    const int protocol = arg_opt_integer(L, 2, net_state.protocol);
    if (const int rc = net_init_sockets()) return rc;
    if (protocol == IPV6) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        if (const int rc = qmos_getaddrinfo(host, nullptr, &hints, &list)) return lookup_error(rc);
        char text[INET6_ADDRSTRLEN] = "";
        // Stops at the first IPv6 address, since text is no longer empty then; addresses of other
        // families are passed over.
        for (addrinfo *a = list; a && !*text; a = a->ai_next)
            if (a->ai_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, text,
                          sizeof text);
        freeaddrinfo(list);
        if (!*text) return socket_error("cannot resolve hostname");
        vm_push_string(L, text);
        return 1;
    }
    // IPAUTO is refused as well, also when it comes from the library's default and not from the
    // argument.
    if (protocol != IPV4) return ERR_WRONGUSAGE;
    hostent *e = nullptr;
    if (const int rc = lookup_v4(host, &e)) return rc;
    // Stays empty when the entry carries no IPv4 address, and the script then gets an empty string
    // and not an error.
    char text[INET_ADDRSTRLEN] = "";
    if (e->h_addrtype == AF_INET && e->h_addr_list[0])
        inet_ntop(AF_INET, e->h_addr_list[0], text, sizeof text);
    vm_push_string(L, text);
    return 1;
}

int cmd_to_host_name(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *host = arg_check_string(L, 1, nullptr);
    if (const int rc = net_init_sockets()) return rc;
    hostent *e = nullptr;
    if (const int rc = lookup_v4(host, &e)) return rc;
    vm_push_string(L, e->h_name ? e->h_name : "");
    return 1;
}

// 0 is allowed: connect_any then starts with no budget and gives the first address a single
// attempt without waiting. The value is read at each connect, so a change applies from the next
// one on.
int cmd_set_network_timeout(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int ms = arg_check_integer(L, 1);
    if (ms < 0) return ERR_WRONGUSAGE;
    net_state.timeout_ms = ms;
    return 0;
}

// Listed only once net_create_udp has succeeded, so the polls never meet a node without its
// record.
int cmd_create_udp_object(qmVmState *L) {
    check_args(L, 1, 5, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int port = arg_opt_integer(L, 2, 0);
    const char *host = arg_opt_string(L, 3, "*", nullptr);
    const int kind = arg_opt_integer(L, 4, UDPSERVER);
    const int protocol = arg_opt_integer(L, 5, net_state.protocol);
    if (port < 0 || port > 65535) return ERR_WRONGUSAGE;
    if (const int rc = net_init_sockets()) return rc;
    // Closing comes first here too: a socket still bound to the same port would make the new bind
    // fail.
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        int unused = 0;
        if (find_net_object(net_udp_objects, &old, ERR_FINDUDPOBJECT, &unused)) net_close_udp(L, &old);
    }
    qmUdpSocket *u = nullptr;
    if (const int rc = net_create_udp(port, host, kind, protocol, &u)) return rc;
    qmNetObject *node = net_new_node(&net_udp_objects, OBJ_UDPOBJECT, id, automatic);
    if (!node) {
        net_free_udp(u);
        return ERR_MEM;
    }
    node->udp = u;
    // Remembered because it decides later whether a send needs a host and port and whether the
    // object has a peer.
    node->kind = kind;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_udp_object(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return net_close_udp(L, &id);
}

// -2 marks a refused or closed peer and is not an errno value, so it gets its own text.
int udp_result(int rc) {
    if (rc == -2) return socket_error("connection refused");
    return socket_error(qmos_sock_error_text(rc));
}

// Both routes refuse empty data. They part on the kind: a client sends to its connected peer,
// while the others must name host and port as arguments 3 and 4.
int cmd_send_udp_data(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int code = 0;
    qmNetObject *n = find_net_object(net_udp_objects, &id, ERR_FINDUDPOBJECT, &code);
    if (!n) return code;
    size_t length = 0;
    const char *data = arg_check_string(L, 2, &length);
    qmUdpSocket *u = n->udp;
    int sent = 0;
    // The send calls count in int; a longer string is capped, as a plain cast could turn its
    // length negative.
    const int size = length > size_t(INT_MAX) ? INT_MAX : int(length);
    if (n->kind == UDPCLIENT) {
        if (length == 0) return ERR_WRONGUSAGE;
        // A borrowed wrapper, because qmos_sock_send wants a qmSocket. The descriptor still
        // belongs to u, so s must not be closed.
        qmSocket s;
        qmos_sock_setup(&s, u->family);
        s.descriptor = u->descriptor;
        u->timeout = {0, 0, qmos_seconds_now()};
        if (const int rc = qmos_sock_send(&s, data, size, &sent, &u->timeout)) return udp_result(rc);
        vm_push_number(L, sent);
        return 1;
    }
    const char *host = arg_check_string(L, 3, nullptr);
    const int port = arg_check_integer(L, 4);
    if (length == 0 || port < 1 || port > 65535) return ERR_WRONGUSAGE;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    // Only numeric addresses are taken, so a send never waits for a name server; a name such as
    // "localhost" fails, and ToIP has to translate it first.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // Limits the address to the family of the existing socket; AF_UNSPEC, before there is a
    // socket, admits both.
    hints.ai_family = u->family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    if (const int rc = qmos_getaddrinfo(host, service, &hints, &list))
        return rc == QMOS_LOOKUP_QUIT ? ERR_USERABORT : socket_error(gai_strerror(rc));
    // Happens on the first send of an object created without a fixed family: the address decides
    // the family, and both descriptor and family are kept for later sends.
    if (u->descriptor < 0) {
        int rc = EAFNOSUPPORT;
        for (addrinfo *a = list; a && u->descriptor < 0; a = a->ai_next) {
            u->descriptor = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (u->descriptor < 0) {
                rc = errno;
                continue;
            }
            if (a->ai_family == AF_INET6) {
                const int one = 1;
                setsockopt(u->descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            }
            u->family = a->ai_family;
        }
        if (u->descriptor < 0) {
            freeaddrinfo(list);
            return socket_error(qmos_sock_error_text(rc));
        }
    }
    u->timeout = {0, 0, qmos_seconds_now()};
    const int rc =
        qmos_sock_sendto(u->descriptor, data, size, &sent, list->ai_addr, list->ai_addrlen, &u->timeout);
    freeaddrinfo(list);
    if (rc) return udp_result(rc);
    vm_push_number(L, sent);
    return 1;
}

// Pushes data, sender address and sender port. A time-out is no error and gives "", "" and 0, so a
// script can tell it from an empty datagram by the port.
int cmd_receive_udp_data(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    int code = 0;
    qmNetObject *n = find_net_object(net_udp_objects, &id, ERR_FINDUDPOBJECT, &code);
    if (!n) return code;
    int maximum = arg_opt_integer(L, 2, QMOS_SOCK_BUFFER_SIZE);
    // a maximum of 0 or less would read nothing and look like a closed peer
    if (maximum <= 0) return ERR_WRONGUSAGE;
    // The record's buffer has this size, so a larger request must not reach the receive call.
    if (maximum > QMOS_SOCK_BUFFER_SIZE) maximum = QMOS_SOCK_BUFFER_SIZE;
    qmUdpSocket *u = n->udp;
    u->timeout = {0, 0, qmos_seconds_now()};
    sockaddr_storage from;
    socklen_t length = 128;
    int received = 0;
    const int rc = qmos_sock_recvfrom(u->descriptor, u->buffer, maximum, &received,
                                      reinterpret_cast<sockaddr *>(&from), &length, &u->timeout);
    if (rc == -1) {
        vm_push_string(L, "");
        vm_push_string(L, "");
        vm_push_number(L, 0);
        // Nothing was there after all, so the flag is cleared to let net_poll_udp report the next
        // datagram.
        n->data_pending = 0;
        return 3;
    }
    if (rc) return udp_result(rc);
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (const int g = getnameinfo(reinterpret_cast<sockaddr *>(&from), length, host, sizeof host, port,
                                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV))
        return socket_error(gai_strerror(g));
    // Uses the received length, since a datagram may contain zero bytes and has no terminator.
    vm_push_bytes(L, u->buffer, size_t(received));
    vm_push_string(L, host);
    vm_push_number(L, atoi(port));
    n->data_pending = 0;
    return 3;
}

// Opens a connection to the configured host and drops it straight away. Failures count as offline;
// only a quit request is passed on as an error.
int cmd_is_online(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (net_init_sockets()) {
        vm_push_number(L, 0);
        return 1;
    }
    qmConnection *c = nullptr;
    const int rc = open_connection(net_online_host, net_online_port, L, IPAUTO, "", nullptr, 0, &c);
    if (rc == ERR_USERABORT) return rc;
    // open_connection leaves c null when it fails, and connection_free accepts that.
    connection_free(c);
    vm_push_number(L, rc == 0);
    return 1;
}

int cmd_get_mac_address(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    char text[32];
    vm_push_string(L, qmos_mac_address(text, sizeof text) ? text : "Unknown");
    return 1;
}

// Changes the default for later commands only; sockets that are already open keep their family.
int cmd_set_network_protocol(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    net_state.protocol = arg_check_integer(L, 1);
    return 0;
}

int cmd_resolve_host_name(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *host = arg_check_string(L, 1, nullptr);
    if (const int rc = net_init_sockets()) return rc;
    addrinfo hints{};
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (const int rc = qmos_getaddrinfo(host, nullptr, &hints, &list)) return lookup_error(rc);
    vm_new_table(L);
    int index = 0;
    for (addrinfo *a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (const int g =
                getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST)) {
            // text is separate storage, so the list can go before the error is reported.
            freeaddrinfo(list);
            return socket_error(qmos_addrinfo_error_text(g));
        }
        vm_new_table(L);
        table_put_int(L, "protocol",
                      a->ai_family == AF_INET    ? IPV4
                      : a->ai_family == AF_INET6 ? IPV6
                                                 : IPUNKNOWN);
        table_put_string(L, "address", text);
        // The entry's table lies on top and the result table right below it, hence -2. Indices
        // start at 0.
        vm_direct_set_index(L, -2, index++);
    }
    freeaddrinfo(list);
    return 1;
}

int cmd_get_local_interfaces(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int all = arg_opt_integer(L, 1, 0);
    char *block = qmos_local_interfaces(all);
    if (!block) return ERR_GETIFADDRS;
    vm_new_table(L);
    int index = 0;
    for (const char *p = block; *p;) {
        const char *name = p;
        const char *address = p + strlen(p) + 1;
        p = address + strlen(address) + 1;
        vm_new_table(L);
        table_put_string(L, "name", name);
        // A colon occurs in IPv6 text but not in a dotted IPv4 address, so it is enough to tell
        // them apart.
        table_put_int(L, "protocol", strchr(address, ':') ? IPV6 : IPV4);
        table_put_string(L, "address", address);
        vm_direct_set_index(L, -2, index++);
    }
    qmos_free(block);
    return 1;
}

int cmd_download_file(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    return transfer_url(L, 0);
}

// Needs one argument more than a download; the 1 tells the shared transfer code to upload.
int cmd_upload_file(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    return transfer_url(L, 1);
}

} // namespace

// The names are what scripts call, so renaming one breaks scripts. The null entry ends the table
// and must stay last.
const qmCommandEntry network_commands[] = {
    {"OpenConnection", cmd_open_connection},
    {"CloseConnection", cmd_close_connection},
    {"CreateServer", cmd_create_server},
    {"CloseServer", cmd_close_server},
    {"SendData", cmd_send_data},
    {"ReceiveData", cmd_receive_data},
    {"GetConnectionIP", cmd_get_connection_ip},
    {"GetConnectionPort", cmd_get_connection_port},
    {"GetHostName", cmd_get_host_name},
    {"ToIP", cmd_to_ip},
    {"ToHostName", cmd_to_host_name},
    {"DownloadFile", cmd_download_file},
    {"UploadFile", cmd_upload_file},
    {"SetNetworkTimeout", cmd_set_network_timeout},
    {"GetLocalIP", cmd_get_local_ip},
    {"GetLocalPort", cmd_get_local_port},
    {"CreateUDPObject", cmd_create_udp_object},
    {"CloseUDPObject", cmd_close_udp_object},
    {"SendUDPData", cmd_send_udp_data},
    {"ReceiveUDPData", cmd_receive_udp_data},
    {"IsOnline", cmd_is_online},
    {"GetMACAddress", cmd_get_mac_address},
    {"GetConnectionProtocol", cmd_get_connection_protocol},
    {"GetLocalProtocol", cmd_get_local_protocol},
    {"SetNetworkProtocol", cmd_set_network_protocol},
    {"ResolveHostName", cmd_resolve_host_name},
    {"GetLocalInterfaces", cmd_get_local_interfaces},
    {nullptr, nullptr},
};

// The values repeat the enum in net_objects.h, NETWORKSERVER being 115 in both places, and have to
// be changed together with it.
const qmConstantEntry network_constants[] = {
    {"RECEIVEALL", nullptr, 0},
    {"RECEIVEBYTES", nullptr, 1},
    {"RECEIVELINE", nullptr, 2},
    {"FTPASCII", nullptr, 97},
    {"FTPBINARY", nullptr, 105},
    {"DOWNLOADFILE_STATUS", nullptr, 0},
    {"UPLOADFILE_STATUS", nullptr, 0},
    {"UPLOADFILE_RESPONSE", nullptr, 1},
    {"NETWORKCONNECTION", nullptr, 99},
    {"NETWORKSERVER", nullptr, 115},
    {"NETWORKUDP", nullptr, 117},
    {"RECEIVEDATA_PACKET", nullptr, 0},
    {"IPAUTO", nullptr, 0},
    {"IPV4", nullptr, 1},
    {"IPV6", nullptr, 2},
    {"IPUNKNOWN", nullptr, 3},
    {"UDPSERVER", nullptr, 0},
    {"UDPCLIENT", nullptr, 1},
    {"UDPNONE", nullptr, 2},
    {nullptr, nullptr, 0},
};

// The commands are registered into the globals table, which is pushed for that purpose and popped
// again. Any list that cannot be registered ends the opening before the polls are hooked in.
int open_network_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, network_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, network_constants, 0);
    // Puts protocol and time-out back to their defaults and clears initialised, so the next
    // network command sets up the socket layer again.
    net_state = qmNetState{};
    if (const int rc = register_object_list(&net_connections)) return rc;
    if (const int rc = register_object_list(&net_servers)) return rc;
    if (const int rc = register_object_list(&net_udp_objects)) return rc;
    network_event_services.poll_data = net_poll_data;
    network_event_services.poll_disconnect = net_poll_disconnect;
    network_event_services.poll_accept = net_poll_accept;
    network_event_services.poll_udp = net_poll_udp;
    // The event code gets the address of each head pointer and not its present value, so it sees
    // objects that are added or removed later.
    network_event_services.connections = reinterpret_cast<void **>(&net_connections);
    network_event_services.servers = reinterpret_cast<void **>(&net_servers);
    network_event_services.udp_objects = reinterpret_cast<void **>(&net_udp_objects);
    return record_library(network_commands, "network");
}
