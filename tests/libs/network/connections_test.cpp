// Connections, servers and UDP objects against python3 peers on loopback, with a network time-out of
// 300 ms: echo round trips over IPv4 and IPv6, the receive modes and their edge cases, callbacks,
// ports out of range, servers on port 0, the three UDP kinds, polls that fire once, refused connects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net_fixture.h"
#include "runtime/services.h"
#include "test_util/ending.h"

namespace {

using nettest::Arg;
using nettest::fn;
using nettest::nil;
using nettest::Peer;
using qmh::N;
using qmh::S;

// Tells whether a stream socket can be bound to ::1. The bind matters because creating an AF_INET6
// socket can succeed on a host whose IPv6 loopback address is not set up. The zeroed address
// leaves the port at 0, so the bind can't clash with a port in use.
bool have_ipv6() {
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class Connections : public nettest::NetLib {};

TEST_F(Connections, EchoRoundTripAndAddresses) {
    // On a host without IPv6 the second pass is skipped, not failed, so a pass there covers IPv4
    // alone.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        if (v6 && !have_ipv6()) continue;
        Peer echo(v6 ? std::vector<std::string>{"echo", "--v6"} : std::vector<std::string>{"echo"});
        ASSERT_GT(echo.port(), 0);
        const char *host = v6 ? "::1" : "127.0.0.1";
        ASSERT_TRUE(
            call("OpenConnection", {1, host, echo.port(), nettest::table({{"protocol", v6 ? 2 : 1}})}).ok());
        EXPECT_EQ(call("SendData", {1, "hello"}).values, (std::vector<qmh::Value>{N(5)}));
        EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 5}).values,
                  (std::vector<qmh::Value>{S("hello"), N(5), N(1)}));
        EXPECT_EQ(call("GetConnectionIP", {1}).values, (std::vector<qmh::Value>{S(host)}));
        EXPECT_EQ(call("GetConnectionPort", {1}).values, (std::vector<qmh::Value>{N(echo.port())}));
        EXPECT_EQ(call("GetConnectionProtocol", {1}).values, (std::vector<qmh::Value>{N(v6 ? IPV6 : IPV4)}));
        EXPECT_EQ(call("GetLocalIP", {1}).values, (std::vector<qmh::Value>{S(host)}));
        // An empty send is no error: it succeeds with a count of 0.
        EXPECT_EQ(call("SendData", {1, ""}).values, (std::vector<qmh::Value>{N(0)}));
        EXPECT_TRUE(call("CloseConnection", {1}).ok());
        // The second close shows that the first one took the id out of use.
        EXPECT_EQ(call("CloseConnection", {1}).code, ERR_FINDCLIENT);
    }
}

TEST_F(Connections, LineMode) {
    // The doubled backslashes hand the peer a literal \r and \n as text, which it turns into
    // control bytes itself.
    Peer peer({"talk", "s:abc\\r\\nd\\re\\rf\\n", "s:par", "h"});
    ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", peer.port()}).ok());
    using V = std::vector<qmh::Value>;
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE}).values, (V{S("abc"), N(3), N(1)}));
    // Carriage returns are dropped wherever they stand and are not counted: d CR e CR f LF comes
    // back as "def" with a count of 3.
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE}).values, (V{S("def"), N(3), N(1)}));
    // no line feed within the time-out: the partial line; then nothing at all
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE}).values, (V{S("par"), N(3), N(1)}));
    // Even with nothing received, line mode keeps 1 as its third result, where RECEIVEALL gives 0
    // in the test below.
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE}).values, (V{S(""), N(0), N(1)}));
}

TEST_F(Connections, ReceiveAllAndBytes) {
    using V = std::vector<qmh::Value>;
    {
        Peer closes({"talk", "s:all of it", "c"});
        ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", closes.port()}).ok());
        EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).values, (V{S("all of it"), N(9), N(1)}));
        // the peer closed before any byte of this call
        EXPECT_EQ(call("ReceiveData", {1, RECEIVEALL, 1}).values, (V{S(""), N(0), N(0)}));
    }
    {
        Peer holds({"talk", "s:some", "h"});
        ASSERT_TRUE(call("OpenConnection", {2, "127.0.0.1", holds.port()}).ok());
        // The third result tells how the data ended: 0 here, although 4 bytes came, because the
        // peer holds the connection open; the peer that closed after its data gave 1.
        EXPECT_EQ(call("ReceiveData", {2, RECEIVEALL, 1}).values, (V{S("some"), N(4), N(0)}));
        EXPECT_EQ(call("ReceiveData", {2, RECEIVEALL, 0}).values, (V{S(""), N(0), N(0)}));
    }
    {
        Peer split({"talk", "s:abc", "w:100", "s:defgh", "h"});
        ASSERT_TRUE(call("OpenConnection", {3, "127.0.0.1", split.port()}).ok());
        // One call spans the peer's pause: it joins "abc" with the first two bytes of "defgh", and
        // the remaining "fgh" has to be there for the next call.
        EXPECT_EQ(call("ReceiveData", {3, RECEIVEBYTES, 5}).values, (V{S("abcde"), N(5), N(1)}));
        EXPECT_EQ(call("ReceiveData", {3, RECEIVEBYTES, 3}).values, (V{S("fgh"), N(3), N(1)}));
        // counts of 0 or less and unknown modes
        EXPECT_EQ(call("ReceiveData", {3, RECEIVEBYTES, 0}).code, ERR_WRONGUSAGE);
        EXPECT_EQ(call("ReceiveData", {3, 7}).code, ERR_WRONGUSAGE);
        EXPECT_EQ(call("ReceiveData", {3, RECEIVELINE, "not a function"}).code, ERR_FUNCEXPECTED);
    }
}

// The callbacks are plain functions with no context argument, so they report through these
// variables; a test resets the pair before it counts on them.
int g_packets = 0;
std::string g_data;

// Takes the "data" field from the table passed as argument 1, collects it and answers 0, which
// lets the receive go on.
int answer_false(qmVmState *L) {
    g_packets++;
    vm_push_string(L, "data");
    vm_get_field(L, 1);
    g_data += vm_to_string(L, -1);
    vm_push_number(L, 0);
    return 1;
}
// Answers 1, which makes the receive stop with ERR_USERABORT.
int answer_true(qmVmState *L) {
    vm_push_number(L, 1);
    return 1;
}
int g_nothing_calls = 0;
// Returns no value at all, which is an error (ERR_NUMCALLBACK) and not the same as answering 0.
int answer_nothing(qmVmState *) {
    g_nothing_calls++;
    return 0;
}

TEST_F(Connections, ReceiveCallbacks) {
    Peer peer({"talk", "s:xyz\\n", "s:more", "h"});
    ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", peer.port()}).ok());
    g_packets = 0;
    g_data.clear();
    // line mode calls the script once per byte; the string result is empty
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE, fn(answer_false)}).values,
              (std::vector<qmh::Value>{S(""), N(3), N(1)}));
    // Three calls for four bytes sent: the line feed ends the line without being passed to the
    // callback.
    EXPECT_EQ(g_packets, 3);
    EXPECT_EQ(g_data, "xyz");
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 2, fn(answer_true)}).code, ERR_USERABORT);
    // Cleared by hand after the abort, so that the flag does not carry over into the next call.
    script_end_flag = false;
    qmh::Result nothing = call("ReceiveData", {1, RECEIVEBYTES, 1, fn(answer_nothing)});
    EXPECT_EQ(nothing.code, ERR_NUMCALLBACK) << nothing;
    EXPECT_EQ(g_nothing_calls, 1);
}

int g_closing_calls = 0;
// A ReceiveData callback that closes the connection it reads (id 1) at the first piece.
int close_inside(qmVmState *L) {
    g_closing_calls++;
    // The library function is fetched from the globals under its lower-case name and called
    // through the VM, as a script would do it while the outer ReceiveData is still running.
    vm_push_string(L, "closeconnection");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_call(L, 1, 0);
    // Answers 0, the go-on answer, so it is the close that ends the receive and not an abort.
    vm_push_number(L, 0);
    return 1;
}

TEST_F(Connections, ACallbackClosesItsOwnConnection) {
    // All three cases connect to this one peer in turn, so it has to play its script afresh for
    // each connection.
    Peer peer({"talk", "s:abcdef\\n", "h"});
    struct Case {
        const char *name;
        std::vector<Arg> args;
    } cases[] = {
        {"line", {1, RECEIVELINE, fn(close_inside)}},
        {"bytes", {1, RECEIVEBYTES, 6, fn(close_inside)}},
        {"all", {1, RECEIVEALL, 1, fn(close_inside)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", peer.port()}).ok());
        g_closing_calls = 0;
        const qmh::Result r = call("ReceiveData", c.args);
        ASSERT_TRUE(r.ok()) << r;
        ASSERT_EQ(r.values.size(), 3u);
        // Only a lower bound, because the size of the first piece depends on the mode: line mode
        // passes single bytes, the others may pass more.
        EXPECT_GE(r.values[1].n, 1) << "what came before the close is counted";
        EXPECT_EQ(g_closing_calls, 1) << "the receive ends with the close";
        EXPECT_EQ(call("CloseConnection", {1}).code, ERR_FINDCLIENT);
        // The node must be gone from the list too, not just unreachable by its id.
        EXPECT_EQ(net_connections, nullptr);
    }
}

// Trace of who got which bytes: [x] for data passed to the callback, <xy> for data the nested
// receive returned.
std::string g_order;
bool g_reentered = false;
// A ReceiveData callback that, at its first byte, reads the next two bytes of the same connection itself.
int receive_inside(qmVmState *L) {
    vm_push_string(L, "data");
    vm_get_field(L, 1);
    g_order += "[" + std::string(vm_to_string(L, -1)) + "]";
    // Only the first call nests; without this flag each later callback would start a receive of
    // its own.
    if (!g_reentered) {
        g_reentered = true;
        vm_push_string(L, "receivedata");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_push_number(L, RECEIVEBYTES);
        vm_push_number(L, 2);
        // One result is asked for, so the top of the stack is the data string, the first of the
        // three values ReceiveData gives.
        vm_call(L, 3, 1);
        g_order += "<" + std::string(vm_to_string(L, -1)) + ">";
    }
    vm_push_number(L, 0);
    return 1;
}

TEST_F(Connections, AReceiveInsideItsOwnCallbackTakesTheNextBytesOnce) {
    Peer peer({"talk", "s:abcdef\\nrest", "h"});
    ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", peer.port()}).ok());
    g_order.clear();
    g_reentered = false;
    // The outer receive passes "a", the nested one takes "bc", and the outer one goes on with "d",
    // "e" and "f" up to the line feed. Its count is 4 because the two nested bytes are not its
    // own.
    EXPECT_EQ(call("ReceiveData", {1, RECEIVELINE, fn(receive_inside)}).values,
              (std::vector<qmh::Value>{S(""), N(4), N(1)}));
    EXPECT_EQ(g_order, "[a]<bc>[d][e][f]");
    // "rest" coming next shows that no byte was lost or delivered twice.
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 4}).values.at(0), S("rest"));
}

TEST_F(Connections, PortsAndServers) {
    // Port 0 is refused for a connection but accepted for a server below, where it lets the system
    // choose a free port.
    EXPECT_EQ(call("OpenConnection", {1, "127.0.0.1", 0}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("OpenConnection", {1, "127.0.0.1", 65536}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("CreateServer", {1, 65536}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("CreateServer", {1, -1}).code, ERR_WRONGUSAGE);
    // With nil in place of an id the server is still created; it is the first of the two counted
    // below.
    qmh::Result made = call("CreateServer", {nil(), 0, "127.0.0.1"});
    ASSERT_TRUE(made.ok()) << made;
    ASSERT_TRUE(call("CreateServer", {5, 0, "127.0.0.1"}).ok());
    const double port = call("GetLocalPort", {5, NETWORKSERVER}).values.at(0).n;
    EXPECT_GT(port, 0);
    // a second server with the id closes the first
    ASSERT_TRUE(call("CreateServer", {5, 0, "127.0.0.1"}).ok());
    // The port is read again because the replacement server was bound to port 0 anew and may have
    // got another one.
    const double port2 = call("GetLocalPort", {5, NETWORKSERVER}).values.at(0).n;
    int servers = 0;
    for (qmNetObject *n = net_servers; n; n = n->next)
        servers++;
    // Three servers were created, but the second one with id 5 replaced the first, which leaves
    // the nil one and the new 5.
    EXPECT_EQ(servers, 2);
    // a client arrives: OnConnect fires once and the new connection is in the list
    ASSERT_TRUE(call("OpenConnection", {9, "127.0.0.1", int(port2)}).ok());
    // New servers go to the end of the list, so the node after the nil one is id 5, the server the
    // client connected to.
    qmNetObject *server = net_servers->next;
    void *client = nullptr;
    int accepted = 0;
    // Polling doesn't wait for a client, so it is repeated up to 200 times with a 1 ms sleep
    // between tries.
    for (int i = 0; i < 200 && !accepted; i++) {
        accepted = network_event_services.poll_accept(server, &client);
        if (!accepted) usleep(1000);
    }
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(network_event_services.poll_accept(server, &client), 0);
    // A listening server has no remote end, so asking for its peer address is wrong usage.
    EXPECT_EQ(call("GetConnectionIP", {5, NETWORKSERVER}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("CloseServer", {77}).code, ERR_FINDSERVER);
}

// Data that comes while the first data's event is pending fires no second event. The peer sends its
// second piece, and then closes, each once the test has sent it a byte.
TEST_F(Connections, PollsFireOnce) {
    Peer peer({"talk", "s:one", "r:1", "s:two", "r:1", "c"});
    ASSERT_TRUE(call("OpenConnection", {1, "127.0.0.1", peer.port()}).ok());
    qmNetObject *node = net_connections;
    // Repeats a poll until it fires, since the peer's bytes and its close arrive at their own
    // time. The poll that succeeds uses the event up, so the checks after it expect 0.
    auto fired = [&](int (*poll)(void *)) { return test_util::wait_until([&] { return poll(node) != 0; }); };
    ASSERT_TRUE(fired(network_event_services.poll_data));
    EXPECT_EQ(network_event_services.poll_data(node), 0);
    ASSERT_TRUE(call("SendData", {1, "x"}).ok());
    const int fd = static_cast<qmSocket *>(node->connection->handle)->descriptor;
    // Waits until the kernel holds all 6 unread bytes, "one" and "two". Without this the next poll
    // could give 0 merely because the second piece had not arrived, and the check would prove
    // nothing.
    ASSERT_TRUE(test_util::wait_until([fd] {
        int unread = 0;
        return ioctl(fd, FIONREAD, &unread) == 0 && unread >= 6;
    }));
    EXPECT_EQ(network_event_services.poll_data(node), 0); // still pending: no second event
    EXPECT_EQ(call("ReceiveData", {1, RECEIVEBYTES, 6}).values.at(0), S("onetwo"));
    ASSERT_TRUE(call("SendData", {1, "y"}).ok());
    ASSERT_TRUE(fired(network_event_services.poll_disconnect));
    EXPECT_EQ(network_event_services.poll_disconnect(node), 0);
    // The close is reported as a disconnect only and does not show up as data as well.
    EXPECT_EQ(network_event_services.poll_data(node), 0);
}

TEST_F(Connections, UdpKinds) {
    using V = std::vector<qmh::Value>;
    ASSERT_TRUE(call("CreateUDPObject", {1, 0, "127.0.0.1", UDPSERVER}).ok());
    const double port = call("GetLocalPort", {1, NETWORKUDP}).values.at(0).n;
    // With no datagram waiting the call succeeds at once with empty strings and 0.
    EXPECT_EQ(call("ReceiveUDPData", {1}).values, (V{S(""), S(""), N(0)}));
    EXPECT_EQ(call("ReceiveUDPData", {1, 0}).code, ERR_WRONGUSAGE);
    // This kind has no fixed peer to report; the UDPCLIENT object further down has one and gives
    // its port.
    EXPECT_EQ(call("GetConnectionIP", {1, NETWORKUDP}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("CreateUDPObject", {2, 0, "*", UDPNONE, IPAUTO}).ok());
    EXPECT_EQ(call("SendUDPData", {2, "ping", "127.0.0.1", int(port)}).values, (V{N(4)}));
    EXPECT_EQ(call("SendUDPData", {2, "", "127.0.0.1", int(port)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("SendUDPData", {2, "x", "127.0.0.1", 0}).code, ERR_WRONGUSAGE);
    // The target must be a numeric address here: a host name ends in ERR_SOCKET.
    EXPECT_EQ(call("SendUDPData", {2, "x", "localhost", int(port)}).code, ERR_SOCKET);
    // The head of the list is object 1, the receiver, because object 2 was added after it.
    qmNetObject *server = net_udp_objects;
    int ready = 0;
    for (int i = 0; i < 500 && !ready; i++) {
        ready = network_event_services.poll_udp(server);
        if (!ready) usleep(1000);
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(network_event_services.poll_udp(server), 0);
    // 100000 is more than a UDP datagram can carry; such a size is accepted and just the 4 bytes
    // that came are returned.
    qmh::Result got = call("ReceiveUDPData", {1, 100000});
    ASSERT_TRUE(got.ok()) << got;
    EXPECT_EQ(got.values.at(0), S("ping"));
    EXPECT_EQ(got.values.at(1), S("127.0.0.1"));

    Peer echo({"udp"});
    // A client needs a definite peer, so "*" is refused, and id 3 stays free for the next call.
    ASSERT_TRUE(call("CreateUDPObject", {3, echo.port(), "*", UDPCLIENT}).code == ERR_WRONGUSAGE);
    ASSERT_TRUE(call("CreateUDPObject", {3, echo.port(), "127.0.0.1", UDPCLIENT}).ok());
    // No address is given: a client object sends to the peer it was created with.
    EXPECT_EQ(call("SendUDPData", {3, "hi"}).values, (V{N(2)}));
    qmh::Result back;
    // An empty first value means that the echo is not here yet, so the call is repeated, up to 500
    // times.
    for (int i = 0; i < 500; i++) {
        back = call("ReceiveUDPData", {3});
        if (!back.values.empty() && back.values[0] != S("")) break;
        usleep(1000);
    }
    EXPECT_EQ(back.values.at(0), S("echo:hi"));
    EXPECT_EQ(call("GetConnectionPort", {3, NETWORKUDP}).values, (V{N(echo.port())}));
    EXPECT_EQ(call("CreateUDPObject", {4, 0, "*", 9}).code, ERR_WRONGUSAGE);
    // The refused creation left no object behind under id 4.
    EXPECT_EQ(call("CloseUDPObject", {4}).code, ERR_FINDUDPOBJECT);
}

TEST_F(Connections, RefusedAndOnline) {
    int closed_port = 0;
    {
        Peer gone({"echo"});
        closed_port = gone.port();
        // IsOnline tries the host and port in these globals; pointing them at the local peer keeps
        // the test off the outside network.
        net_online_host = "127.0.0.1";
        net_online_port = gone.port();
        EXPECT_EQ(call("IsOnline", {}).values, (std::vector<qmh::Value>{N(1)}));
    }
    // The peer went out of scope with the block above, so nothing listens on its port any more and
    // the connect is refused.
    qmh::Result r = call("OpenConnection", {1, "127.0.0.1", closed_port});
    EXPECT_EQ(r.code, ERR_SOCKET);
    EXPECT_EQ(r.message, strerror(ECONNREFUSED));
    EXPECT_EQ(call("IsOnline", {}).values, (std::vector<qmh::Value>{N(0)}));
    // The globals outlive this test, so they must not go on naming a closed loopback port.
    net_online_host = "www.example.com";
    net_online_port = 80;
}

TEST_F(Connections, NamesAndInterfaces) {
    // ToIP wants a definite family: IPAUTO is refused even for an address that is already numeric.
    EXPECT_EQ(call("ToIP", {"127.0.0.1", IPAUTO}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("ToIP", {"localhost", IPV4}).values, (std::vector<qmh::Value>{S("127.0.0.1")}));
    if (have_ipv6()) {
        EXPECT_EQ(call("ToIP", {"::1", IPV6}).values, (std::vector<qmh::Value>{S("::1")}));
    }
    qmh::Result all = call("ResolveHostName", {"127.0.0.1"});
    ASSERT_TRUE(all.ok()) << all;
    EXPECT_TRUE(call("GetLocalInterfaces", {}).ok());
    EXPECT_TRUE(call("GetHostName", {}).ok());
    EXPECT_EQ(call("SetNetworkTimeout", {-1}).code, ERR_WRONGUSAGE);
    const std::string mac = call("GetMACAddress", {}).values.at(0).s;
    // 17 characters are six two-digit groups with five separators: 6 * 2 + 5.
    EXPECT_TRUE(mac == "Unknown" || mac.size() == 17) << mac;
    char name[64];
    ASSERT_TRUE(call("CreateServer", {1, 0, "127.0.0.1"}).ok());
    const double port = call("GetLocalPort", {1, NETWORKSERVER}).values.at(0).n;
    // The server never accepts in this test; the connect still completes because the system queues
    // it on the listening socket.
    ASSERT_TRUE(call("OpenConnection", {2, "127.0.0.1", int(port)}).ok());
    const qmidinfo id{2, nullptr};
    EXPECT_EQ(net_adapter_name(&id, name, sizeof name), 0);
    // A connection opened without an adapter option reports "inbuilt".
    EXPECT_STREQ(name, "inbuilt");
}

} // namespace
