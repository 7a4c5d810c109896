// The loopback peer that the network commands of the command targets talk to (commands_peer.cpp): a
// child process on 127.0.0.1 serving HTTP, FTP with a line echo, and UDP echo, each with hostile modes,
// and the texts and ports of it that the input's values pick from. No other host is ever reached
// (commands_platform.cpp refuses them).
#pragma once
#include <string>
#include <vector>

namespace cmdfuzz {

// The peer's services on 127.0.0.1; a port is 0 when the peer could not start.
struct PeerPorts {
    int http = 0; // GET /small, /pieces (a long body in pieces), /chunked, /close (until close),
                  // /redirect (to /small), anything else 404; a POST is answered with its size.
                  // Hostile: /drip (every byte of the answer after a pause, as a slow line would give
                  // it), /silent (no answer at all), /short (a body shorter than its length, then the
                  // close), /away/NNN (a redirect with status NNN, a POST too, to the other origin: a
                  // second port whose only client is a followed redirect, where an Authorization,
                  // Proxy-Authorization or Cookie line or a request body is reported as a leak)
    int line = 0; // a greeting, then FTP (login, PASV, TYPE, SIZE, RETR of /a.txt and /big.bin, STOR,
                  // QUIT) and every other line sent back after "500 ". Hostile: the user "endless" and
                  // SIZE or RETR of /endless get continuation lines without end; of /silent no reply
    int udp = 0;  // every datagram sent back; one of odd length after an empty datagram
};

// Forks the peer, once per process, before the target starts any thread of its own; ended at exit.
void peer_start();
const PeerPorts &peer_ports();

// The peer's host, URLs, a proxy and two requests, as the input's texts pick them: as templates in which
// $HTTP and $LINE stand for the ports (what the seed writer names them by; \r and \n written as
// escapes), and as the texts themselves.
const std::vector<std::string> &peer_templates();
const std::vector<std::string> &peer_texts();

// A credential that the other origin received since the last call, described; false when none.
bool peer_leak(std::string *what);

// Has the peer connect to a server of the target on that loopback port and waits (half a second at
// most) until the connection waits on the listening descriptor to be accepted.
void peer_call(int port, int listening_descriptor);

} // namespace cmdfuzz
