// The network as fuzz_commands plays it (commands_platform.h). The commands that would reach another
// machine are wrapped in every engine: a destination other than the loopback peer (commands_peer.h) is
// refused before the command runs, as a peer that refuses would be (1410, "connection refused"), and a
// server or UDP object binds only to the loopback interface, on a port the system picks. The checks
// read the arguments as the command will and leave every argument the command itself refuses (a wrong
// type, a port out of range, an unknown URL scheme) to the command. The name service stays out of
// reach: those commands are skipped (fuzz_commands.cpp).
#include "commands_platform.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "commands_files.h"
#include "commands_peer.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/network/http_parse.h"
#include "libs/network/net_objects.h"
#include "runtime/command.h"

namespace cmdfuzz {

namespace {

constexpr char kPeerHost[] = "127.0.0.1";
// A receive from a peer that stays silent ends after this long, whatever the input set.
constexpr int kTimeoutMs = 50;

// --- the arguments as the commands read them ---

// A text argument: its text, "" for a number (which is never the peer's host), false for any other
// type (the command refuses it) or when absent without a default.
bool text_arg(qmVmState *L, int index, const char *absent, std::string *out) {
    const int type = vm_type(L, index);
    if (type < 0 && absent) {
        *out = absent;
        return true;
    }
    if (type == QM_TSTRING) {
        out->assign(vm_to_string(L, index)); // the command passes it on as a C text
        return true;
    }
    out->clear();
    return type == QM_TNUMBER;
}

// An integer argument, as arg_opt_integer reads it (absent: the default); false when it is no number.
bool int_arg(qmVmState *L, int index, int absent, int *out) {
    if (vm_type(L, index) < 0) {
        *out = absent;
        return true;
    }
    if (!vm_is_number(L, index)) return false;
    *out = number_to_int32(vm_to_number(L, index));
    return true;
}

bool in_range(int port) {
    return port >= 1 && port <= 65535;
}

// The destination of a transfer's URL under either encoding: false when one of them is a machine
// other than the peer.
bool url_to_peer(std::string_view url) {
    for (int encoded = 0; encoded <= 1; encoded++) {
        std::string text;
        qmUrlParts parts;
        if (url_encode(url, encoded, &text) || url_split(&text, 0, &parts)) continue;
        if ((parts.mode != 'h' && parts.mode != 'f') || parts.tls) continue; // only a plug-in takes those
        const int port = parts.mode == 'h' ? peer_ports().http : peer_ports().line;
        if (parts.host != kPeerHost || parts.port != port) return false;
    }
    return true;
}

// --- the guards: each checks, runs the command and does what follows it ---

using Command = int (*)(qmVmState *);

int refused() {
    set_error_string("connection refused");
    return ERR_SOCKET;
}

int open_connection(qmVmState *L, Command command) {
    std::string host;
    int port = 0;
    if (text_arg(L, 2, nullptr, &host) && int_arg(L, 3, 0, &port) && in_range(port) &&
        (host != kPeerHost || (port != peer_ports().http && port != peer_ports().line)))
        return refused();
    return command(L);
}

int transfer(qmVmState *L, Command command) {
    if (vm_type(L, 1) == QM_TSTRING &&
        !url_to_peer(std::string_view(vm_to_string(L, 1), vm_string_length(L, 1))))
        return refused();
    if (vm_type(L, 2) == QM_TTABLE) {
        push_raw_field(L, 2, "proxy");
        std::string host;
        int port = 0;
        const bool elsewhere =
            vm_type(L, -1) == QM_TSTRING &&
            proxy_split(std::string_view(vm_to_string(L, -1), vm_string_length(L, -1)), &host, &port) == 0 &&
            (host != kPeerHost || port != peer_ports().http);
        vm_set_top(L, -2);
        if (elsewhere) return refused();
    }
    return command(L);
}

// A server listens on the loopback interface only, and the peer connects to it at once, so that the
// OnConnect poll has a client to accept.
int create_server(qmVmState *L, Command command) {
    std::string host;
    int port = 0;
    if (int_arg(L, 2, 0, &port) && port >= 0 && port <= 65535 && text_arg(L, 3, "*", &host) &&
        (host != kPeerHost || port != 0))
        return refused();
    const int rc = command(L);
    if (rc >= 1000) return rc;
    qmNetObject *newest = net_servers;
    while (newest && newest->next)
        newest = newest->next;
    if (newest && newest->socket && newest->socket->descriptor >= 0) {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (getsockname(newest->socket->descriptor, reinterpret_cast<sockaddr *>(&a), &length) == 0 &&
            a.ss_family == AF_INET)
            peer_call(ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port), newest->socket->descriptor);
    }
    return rc;
}

int create_udp_object(qmVmState *L, Command command) {
    std::string host;
    int port = 0, kind = 0;
    if (int_arg(L, 2, 0, &port) && port >= 0 && port <= 65535 && text_arg(L, 3, "*", &host) &&
        int_arg(L, 4, UDPSERVER, &kind)) {
        if (kind == UDPSERVER && (host != kPeerHost || port != 0)) return refused();
        if (kind == UDPCLIENT && host != "*" &&
            (host != kPeerHost || (port != 0 && port != peer_ports().udp)))
            return refused();
    }
    return command(L);
}

// Only objects of other kinds than UDPCLIENT read the host and port; theirs are checked all the same.
int send_udp_data(qmVmState *L, Command command) {
    std::string host;
    int port = 0;
    if (vm_get_top(L) >= 4 && text_arg(L, 3, nullptr, &host) && int_arg(L, 4, 0, &port) && in_range(port) &&
        (host != kPeerHost || port != peer_ports().udp))
        return refused();
    return command(L);
}

void bound_timeout() {
    if (net_state.timeout_ms == 0 || net_state.timeout_ms > kTimeoutMs) net_state.timeout_ms = kTimeoutMs;
}

int set_network_timeout(qmVmState *L, Command command) {
    const int rc = command(L);
    bound_timeout();
    return rc;
}

struct Guard {
    const char *name;
    int (*run)(qmVmState *, Command);
    Command command; // the library's own, found in the first engine
};

Guard guards[] = {
    {"openconnection", open_connection, nullptr},
    {"downloadfile", transfer, nullptr},
    {"uploadfile", transfer, nullptr},
    {"createserver", create_server, nullptr},
    {"createudpobject", create_udp_object, nullptr},
    {"sendudpdata", send_udp_data, nullptr},
    {"setnetworktimeout", set_network_timeout, nullptr},
};

template <size_t N> int guarded(qmVmState *L) {
    return guards[N].run(L, guards[N].command);
}

template <size_t... N> constexpr auto wrappers(std::index_sequence<N...>) {
    return std::array<Command, sizeof...(N)>{guarded<N>...};
}

constexpr auto wrapper = wrappers(std::make_index_sequence<std::size(guards)>());

} // namespace

void network_guard(qmVmState *L) {
    // IsOnline asks the peer
    net_online_host = kPeerHost;
    net_online_port = peer_ports().http;
    for (size_t i = 0; i < std::size(guards); i++) {
        vm_push_string(L, guards[i].name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        const Command found = vm_type(L, -1) == QM_TFUNCTION ? vm_to_command(L, -1) : nullptr;
        vm_set_top(L, -2);
        if (!found) continue;
        if (found != wrapper[i]) guards[i].command = found;
        vm_push_string(L, guards[i].name);
        vm_push_command(L, wrapper[i], 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
}

void network_begin_call() {
    bound_timeout();
}

void network_end_call() {
    std::string what;
    if (!peer_leak(&what)) return;
    std::fprintf(stderr, "==%d== a redirect carried a credential to another origin: %s\n", int(getpid()),
                 what.c_str());
    files_remove();
    std::abort();
}

void network_end_input() {
    network_end_call();
}

} // namespace cmdfuzz
