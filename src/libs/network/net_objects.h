// The network library's objects: connections (CLIENT), listening servers (SERVER) and UDP endpoints
// (UDPOBJECT) in three registered lists, the connection record shared with the HTTP/FTP client, opening
// connections through adapter plug-ins or our own sockets, the event polls and closing.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "os/qmos_id.h"
#include "os/qmos_sockets.h"
#include "runtime/objects.h"

struct qmPluginInfo;
struct qmStream;

// One part of a multipart upload; its texts live in the same block behind the record.
struct qmFormItem {
    qmFormItem *next;
    char *mime_type; // null: none
    char *name;
    char *file_name;  // null: none
    char *data;       // a copy of the "data" text, or null
    qmStream *stream; // the opened "file", or null
    int64_t size;
};

// Library constants.
enum : int {
    RECEIVEALL = 0,
    RECEIVEBYTES = 1,
    RECEIVELINE = 2,
    IPAUTO = 0,
    IPV4 = 1,
    IPV6 = 2,
    IPUNKNOWN = 3,
    UDPSERVER = 0,
    UDPCLIENT = 1,
    UDPNONE = 2,
    NETWORKCONNECTION = 99,
    NETWORKSERVER = 115,
    NETWORKUDP = 117,
};

// Script event types the polls answer for.
enum : int { NET_EVENT_CONNECT = 14, NET_EVENT_DISCONNECT = 15, NET_EVENT_DATA = 16, NET_EVENT_UDP = 17 };

// One open connection; also the control and data connections of a transfer.
struct qmConnection {
    qmPluginInfo *adapter;            // null: our own socket
    void *handle;                     // the adapter's handle, or the qmSocket
    qmSockRecvBuffer *adapter_buffer; // adapter connections only
    int status_ref;                   // -1 none
    int64_t count;
    int64_t total;
    int userdata_ref; // -1 none
    int action;
    int no_pump;
    int adapter_handled;
    int last_action;
    int64_t last_count;
    int64_t last_total;
    int reported; // the status callback ran at least once
    int busy;     // commands working on it (a callback inside them may close it)
    int closed;   // closed while busy: freed when the last of them returns
};

// Marks the connection as in use for a command's lifetime; a close meanwhile is finished when it ends.
struct qmConnectionUse {
    explicit qmConnectionUse(qmConnection *c);
    ~qmConnectionUse();
    qmConnectionUse(const qmConnectionUse &) = delete;
    qmConnectionUse &operator=(const qmConnectionUse &) = delete;
    qmConnection *c;
};

struct qmNetObject {
    objectheaderinfo header;
    qmNetObject *next;
    // CLIENT
    qmConnection *connection;
    int data_pending;
    int disconnected;
    // SERVER
    qmSocket *socket;
    // UDPOBJECT
    struct qmUdpSocket *udp;
    int kind;
};

struct qmUdpSocket {
    int descriptor;
    qmSockTimeout timeout;
    char buffer[QMOS_SOCK_BUFFER_SIZE];
    int family;
};

// A transfer's request for adapter plug-ins (null for every other caller).
struct qmNetRequest {
    const char *url;
    const char *user;
    const char *password;
    const char *proxy;
    const char *user_agent;
    const char *custom_headers;
    const char *post_data;
    const char *post_type;
    int post_size;
    int64_t upload_size;
    qmFormItem *form;
};

constexpr unsigned NETFLAG_SSL = 1, NETFLAG_REDIRECT = 2, NETFLAG_UPLOAD = 4, NETFLAG_ASCII = 8,
                   NETFLAG_VERBOSE = 16, NETFLAG_FAIL404 = 32, NETFLAG_ENCODED = 64;
// Not passed to plug-ins: only an adapter can serve the connection (TLS, unknown schemes); without
// one open_connection gives 1416 instead of trying our own sockets.
constexpr unsigned NETFLAG_ADAPTER_ONLY = 0x10000;

// Library state.
struct qmNetState {
    int protocol = IPV4;
    int timeout_ms = 10000;
    int initialised = 0;
};
extern qmNetState net_state;
extern qmNetObject *net_connections;
extern qmNetObject *net_servers;
extern qmNetObject *net_udp_objects;

// Initialises the socket layer once: 0 or 1411.
int net_init_sockets();
int protocol_to_family(int protocol);
int family_to_protocol(int family);

// The receive buffer a connection reads through.
qmSockRecvBuffer *connection_buffer(qmConnection *c);
qmSocket *connection_socket(qmConnection *c);
// A connection on our own socket that reads through the given reader record (fuzzing and tests feed
// it from memory); null when out of memory.
qmConnection *connection_from_reader(const qmSockReader &reader);

// The answer of a name lookup made beforehand (an asynchronous transfer's, which does not wait for it):
// getaddrinfo's code and list, for the host, port and protocol of the connection.
struct qmNetAnswer {
    int rc;
    addrinfo *list;
};

// With an answer, our own sockets take the addresses from it (it stays the caller's) instead of looking
// the host up.
int open_connection(const char *host, int port, qmVmState *L, int protocol, const char *adapter,
                    const qmNetRequest *request, unsigned flags, qmConnection **out,
                    const qmNetAnswer *answer = nullptr);
void connection_free(qmConnection *c);

qmNetObject *find_net_object(qmNetObject *list, const qmidinfo *id, int not_found_code, int *code);
// Appends a node of that type; the id is {0, node} when automatic.
qmNetObject *net_new_node(qmNetObject **list, int type, int id, int automatic);
int net_close_connection(qmVmState *L, const qmidinfo *id);
int net_close_server(qmVmState *L, const qmidinfo *id);
int net_close_udp(qmVmState *L, const qmidinfo *id);
void net_free_all(qmVmState *L);

int net_create_server(int family, const char *interface_name, int port, int backlog, qmSocket **out);
int net_create_udp(int port, const char *host, int kind, int protocol, qmUdpSocket **out);
void net_free_udp(qmUdpSocket *u);

int net_poll_data(void *node);
int net_poll_disconnect(void *node);
int net_poll_accept(void *server, void **client);
int net_poll_udp(void *node);

// The adapter's module name or "inbuilt" for the connection with that object reference: 0, 1041 or 1409.
int net_adapter_name(const qmidinfo *id, char *buffer, int size);

// The host IsOnline asks, and its port; tests aim them at a local server.
extern const char *net_online_host;
extern int net_online_port;
