// The loopback peer of the command targets (commands_peer.h). It runs in a child process forked before
// the target starts any thread, so that it is never part of what an input does to the target's memory
// and its own code adds nothing to the coverage the fuzzer counts. The child works with fixed tables and
// plain system calls only (no allocation after the fork), on non-blocking sockets in one poll loop, and
// dies with the target. Besides the well-behaved services it has the hostile ones that a URL or request
// names (commands_peer.h), and a second HTTP port that only a redirect leads to: a credential that
// arrives there is reported to the target over the datagram pair that also carries its call requests.
#include "commands_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace cmdfuzz {

namespace {

PeerPorts ports;
int other_origin = 0; // the port of the second HTTP server, reached only through redirects
pid_t child = -1;
int call_socket = -1;   // the target's end of the datagram pair: connections asked back, reports read
int report_socket = -1; // the child's end

const char *const templates[] = {
    "127.0.0.1",
    "http://127.0.0.1:$HTTP/small",
    "http://127.0.0.1:$HTTP/pieces",
    "http://127.0.0.1:$HTTP/chunked",
    "http://127.0.0.1:$HTTP/close",
    "http://127.0.0.1:$HTTP/redirect",
    "http://127.0.0.1:$HTTP/missing",
    "ftp://127.0.0.1:$LINE/a.txt",
    "ftp://127.0.0.1:$LINE/big.bin",
    "ftp://127.0.0.1:$LINE/missing",
    "http://127.0.0.1:$HTTP", // a proxy
    "GET /pieces HTTP/1.0\\r\\n\\r\\n",
    "quit\\r\\n",
    // the hostile services, and credentials for a redirect to carry elsewhere
    "http://127.0.0.1:$HTTP/drip",
    "http://127.0.0.1:$HTTP/silent",
    "http://127.0.0.1:$HTTP/short",
    "http://127.0.0.1:$HTTP/away/302",
    "http://127.0.0.1:$HTTP/away/307",
    "http://127.0.0.1:$HTTP/away/301",
    "http://127.0.0.1:$HTTP/away/303",
    "http://127.0.0.1:$HTTP/away/308",
    "http://fuzz:secret@127.0.0.1:$HTTP/away/302",
    "ftp://endless@127.0.0.1:$LINE/a.txt",
    "ftp://127.0.0.1:$LINE/endless",
    "ftp://127.0.0.1:$LINE/silent",
    "Authorization: Bearer fuzz-secret\\r\\nCookie: session=fuzz\\r\\n",
    "Proxy-Authorization: Basic ZnV6ejpzZWNyZXQ=\\r\\n",
    "GET /drip HTTP/1.0\\r\\n\\r\\n",
    "GET /short HTTP/1.0\\r\\n\\r\\n",
    "USER endless\\r\\n",
};

// --- what the peer sends ---

constexpr char kSmall[] = "Hello from the loopback peer\n";
constexpr char kChunked[] = "7\r\nHello, \r\nd\r\nchunked body\n\r\n0\r\n\r\n";
constexpr char kFtpText[] = "First line of the peer's file\nsecond line\n\n\tlast line without an end";
char long_body[24000]; // /pieces, /close and big.bin: numbered lines, filled before the fork

struct File {
    const char *path;
    const char *bytes;
    long length;
};

const File *ftp_file(const char *path) {
    static const File files[] = {{"/a.txt", kFtpText, long(sizeof kFtpText - 1)},
                                 {"/big.bin", long_body, long(sizeof long_body)}};
    for (const File &f : files)
        if (!std::strcmp(path, f.path)) return &f;
    return nullptr;
}

// --- the child's connections ---

// Record: an HTTP connection to the other origin, where credentials must never arrive.
enum class Kind : char { Free, Http, Line, DataListen, Data, Record };

constexpr int kSlots = 48;
constexpr int kIn = 4096;
constexpr int kHead = 1024;
constexpr long kIdleMs = 5000;    // a connection the target forgot is closed after this long
constexpr long kPieceGapMs = 3;   // between the pieces of a paced body
constexpr long kDripMs = 2;       // between the bytes of a dripped answer (a slow peer, sped up)
constexpr int kEndlessBurst = 64; // continuation lines of an endless reply per pass of the loop

struct Slot {
    Kind kind;
    int fd;
    char in[kIn];
    int in_len;
    char head[kHead]; // replies and headers waiting to go out, before the body
    int head_len, head_pos;
    const char *body;
    long body_len, body_pos;
    long piece;   // body bytes per piece, 0: all at once
    long next_ms; // the next piece not before
    bool close_after, held, answered;
    bool shut;       // everything sent and the sending side shut: closed when the target closes
    bool drip;       // head and body one byte at a time
    char endless[4]; // the code of a reply whose continuation lines never end, or empty
    long discard;    // HTTP: request body bytes still to come before the answer goes
    long last_ms;    // last activity
    int partner;     // a control connection's data listener or data connection, and back
    char transfer;   // 'r' a RETR, 's' a STOR waiting for or running on the data connection
    const File *file;
    long stored;
};

Slot slots[kSlots];

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int open_slot(int fd, Kind kind) {
    // a reply right after another would otherwise wait for the target's delayed acknowledgement
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < kSlots; i++) {
        if (slots[i].kind != Kind::Free) continue;
        Slot &s = slots[i];
        std::memset(&s, 0, sizeof s);
        s.kind = kind;
        s.fd = fd;
        s.partner = -1;
        s.last_ms = now_ms();
        return i;
    }
    close(fd); // every slot busy: refused
    return -1;
}

void queue(int i, const char *text, int length) {
    Slot &s = slots[i];
    if (length > kHead - s.head_len) length = kHead - s.head_len;
    std::memcpy(s.head + s.head_len, text, size_t(length));
    s.head_len += length;
}

void queue_text(int i, const char *text) {
    queue(i, text, int(std::strlen(text)));
}

void close_slot(int i) {
    Slot &s = slots[i];
    if (s.kind == Kind::Free) return;
    const Kind kind = s.kind;
    const int partner = s.partner;
    const long stored = s.stored;
    const char transfer = s.transfer;
    close(s.fd);
    s.kind = Kind::Free;
    if (partner < 0) return;
    Slot &p = slots[partner];
    if (kind == Kind::Line) {
        close_slot(partner);
    } else if (p.kind == Kind::Line && p.partner == i) {
        p.partner = -1;
        if (kind == Kind::Data && transfer) {
            char reply[64];
            if (transfer == 's')
                std::snprintf(reply, sizeof reply, "226 Stored %ld bytes\r\n", stored);
            else
                std::snprintf(reply, sizeof reply, "226 Transfer complete\r\n");
            queue_text(partner, reply);
            p.transfer = 0;
        }
    }
}

int listener(int type, int backlog) {
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

// Sends what is due; false when the connection is gone.
bool flush(int i) {
    Slot &s = slots[i];
    if (s.held) return true;
    if (s.drip && now_ms() < s.next_ms) return true;
    for (int burst = 0; s.endless[0] && s.head_pos == s.head_len && burst < kEndlessBurst; burst++) {
        s.head_pos = s.head_len = 0;
        char line[64];
        std::snprintf(line, sizeof line, "%.3s-and one more line\r\n", s.endless);
        queue_text(i, line);
        const ssize_t n = send(s.fd, s.head, size_t(s.head_len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        s.head_pos = int(n);
        s.last_ms = now_ms();
    }
    while (s.head_pos < s.head_len) {
        const size_t want = s.drip ? 1 : size_t(s.head_len - s.head_pos);
        const ssize_t n = send(s.fd, s.head + s.head_pos, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        s.head_pos += int(n);
        s.last_ms = now_ms();
        if (s.drip) {
            s.next_ms = s.last_ms + kDripMs;
            return true;
        }
    }
    if (s.endless[0]) return true;
    s.head_pos = s.head_len = 0;
    while (s.body && s.body_pos < s.body_len) {
        if (s.piece && now_ms() < s.next_ms) return true;
        long want = s.body_len - s.body_pos;
        if (s.piece && want > s.piece) want = s.piece;
        if (s.drip) want = 1;
        const ssize_t n = send(s.fd, s.body + s.body_pos, size_t(want), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
        s.body_pos += n;
        s.last_ms = now_ms();
        if (s.piece) s.next_ms = s.last_ms + kPieceGapMs;
        if (s.drip) {
            s.next_ms = s.last_ms + kDripMs;
            if (s.body_pos < s.body_len) return true;
        }
    }
    if (s.close_after && !s.shut) {
        // the target reads to the end; a close with its bytes unread would reset the connection
        shutdown(s.fd, SHUT_WR);
        s.shut = true;
    }
    return true;
}

bool wants_output(const Slot &s) {
    if (s.held || (s.drip && now_ms() < s.next_ms)) return false;
    return s.endless[0] || s.head_pos < s.head_len ||
           (s.body && s.body_pos < s.body_len && (!s.piece || now_ms() >= s.next_ms));
}

// Tells the target that a credential reached the other origin (the target stops on it).
void report(const char *what, const char *request_line) {
    char text[300];
    const int n = std::snprintf(text, sizeof text, "L%s: %.200s", what, request_line);
    send(report_socket, text, size_t(n < int(sizeof text) ? n : int(sizeof text) - 1), MSG_DONTWAIT);
}

// A request head that the other origin received, whole: its credential lines and a body are reported.
// proxied: the head went to the proxy, whose own Proxy-Authorization is no leak.
void check_other_origin(const char *head, long body_length, bool proxied) {
    char first[256] = "";
    std::sscanf(head, "%255[^\r\n]", first);
    const char *lines[] = {"authorization:", "cookie:", "proxy-authorization:"};
    for (const char *line = std::strchr(head, '\n'); line; line = std::strchr(line + 1, '\n'))
        for (int k = 0; k < (proxied ? 2 : 3); k++)
            if (strncasecmp(line + 1, lines[k], std::strlen(lines[k])) == 0) report(lines[k], first);
    if (body_length > 0) report("a request body", first);
}

// --- HTTP ---

bool starts_nocase(const char *text, const char *prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void http_answer(int i, const char *method, char *target, long content_length, const char *request) {
    Slot &s = slots[i];
    bool elsewhere = s.kind == Kind::Record;
    if (starts_nocase(target, "http://")) { // through a proxy: the whole URL
        char origin[64];
        std::snprintf(origin, sizeof origin, "http://127.0.0.1:%d/", other_origin);
        if (starts_nocase(target, origin)) {
            check_other_origin(request, content_length, true);
            elsewhere = true;
        }
        char *slash = std::strchr(target + 7, '/');
        target = slash ? slash : const_cast<char *>("/");
    } else if (elsewhere) {
        check_other_origin(request, content_length, false);
    }
    if (char *query = std::strchr(target, '?')) *query = 0;
    char head[512];
    const char *status = "200 OK", *extra = "";
    s.body_len = 0;
    const char *body = nullptr;
    long length = -1;
    char small[64];
    char location[96];
    if (elsewhere) {
        body = kSmall, length = long(sizeof kSmall - 1);
    } else if (!std::strcmp(method, "POST") && std::strncmp(target, "/away/", 6) != 0) {
        std::snprintf(small, sizeof small, "Received %ld bytes\n", content_length);
        body = small;
        length = long(std::strlen(small));
    } else if (!std::strcmp(target, "/silent")) {
        s.answered = true; // never a byte: the target's time-out ends the wait
        return;
    } else if (!std::strcmp(target, "/drip")) {
        body = kSmall, length = long(sizeof kSmall - 1);
        s.drip = true;
    } else if (!std::strcmp(target, "/short")) {
        // a length the body never reaches before the close
        status = "200 OK", extra = "Content-Length: 100\r\n", body = kSmall;
        s.body_len = 20;
    } else if (!std::strncmp(target, "/away/", 6) && std::strlen(target) == 9) {
        static char line[16];
        std::snprintf(line, sizeof line, "%.3s Moved", target + 6);
        std::snprintf(location, sizeof location, "Location: http://127.0.0.1:%d/landed\r\n", other_origin);
        status = line, extra = location, length = 0;
    } else if (!std::strcmp(target, "/small")) {
        body = kSmall, length = long(sizeof kSmall - 1);
    } else if (!std::strcmp(target, "/pieces")) {
        body = long_body, length = long(sizeof long_body);
        s.piece = length / 3 + 1;
    } else if (!std::strcmp(target, "/chunked")) {
        body = kChunked;
        extra = "Transfer-Encoding: chunked\r\n";
    } else if (!std::strcmp(target, "/close")) {
        body = long_body;
    } else if (!std::strcmp(target, "/redirect")) {
        status = "302 Found", extra = "Location: /small\r\n", length = 0;
    } else {
        status = "404 Not Found", body = "Not found\n", length = 10;
    }
    int n = std::snprintf(head, sizeof head, "HTTP/1.1 %s\r\n%sConnection: close\r\n", status, extra);
    if (length >= 0) n += std::snprintf(head + n, sizeof head - size_t(n), "Content-Length: %ld\r\n", length);
    n += std::snprintf(head + n, sizeof head - size_t(n), "\r\n");
    queue(i, head, n);
    if (body == small) {
        queue(i, small, int(length));
    } else if (body && !s.body_len) {
        s.body = body;
        s.body_len = body == kChunked ? long(sizeof kChunked - 1) : length >= 0 ? length : 10000;
    } else if (body) {
        s.body = body; // the short body: its cut length is set
    }
    s.close_after = true;
    s.answered = true;
}

// The request line and Content-Length of a whole head; the answer waits for the request's body.
void http_read(int i) {
    Slot &s = slots[i];
    if (s.answered) {
        if (s.discard > 0) s.discard -= s.in_len;
        if (s.discard <= 0) s.held = false;
        s.in_len = 0;
        return;
    }
    int end = -1, skip = 0;
    for (int k = 0; k + 1 < s.in_len && end < 0; k++) {
        if (s.in[k] == '\n' && s.in[k + 1] == '\n') end = k, skip = 2;
        if (k + 3 < s.in_len && !std::memcmp(s.in + k, "\r\n\r\n", 4)) end = k, skip = 4;
    }
    if (end < 0) {
        if (s.in_len < kIn) return;
        queue_text(i, "HTTP/1.1 431 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        s.close_after = s.answered = true;
        return;
    }
    s.in[end] = 0;
    char method[16] = "", target[1024] = "";
    std::sscanf(s.in, "%15s %1023s", method, target);
    long length = 0;
    for (char *line = std::strchr(s.in, '\n'); line; line = std::strchr(line + 1, '\n'))
        if (starts_nocase(line + 1, "content-length:")) length = std::strtol(line + 16, nullptr, 10);
    if (length < 0) length = 0;
    s.discard = length - (s.in_len - end - skip);
    s.held = s.discard > 0;
    s.in_len = 0;
    http_answer(i, method, target, length, s.in);
}

// --- the line service and FTP ---

void start_data(int control) {
    Slot &c = slots[control];
    if (c.partner < 0 || slots[c.partner].kind != Kind::Data || !c.transfer) return;
    Slot &d = slots[c.partner];
    d.transfer = c.transfer;
    if (c.transfer == 'r') {
        d.body = c.file->bytes;
        d.body_len = c.file->length;
        d.close_after = true;
    }
}

void line_command(int i, char *line) {
    Slot &s = slots[i];
    char word[8] = "", arg[256] = "";
    std::sscanf(line, "%7s %255s", word, arg);
    for (char *w = word; *w; w++)
        *w = char(std::toupper(static_cast<unsigned char>(*w)));
    char reply[300];
    if (!std::strcmp(word, "SIZE") || !std::strcmp(word, "RETR") || !std::strcmp(word, "USER")) {
        if (!std::strcmp(arg, "/silent") || !std::strcmp(arg, "silent")) return; // no reply, ever
        if (!std::strcmp(arg, "/endless") || !std::strcmp(arg, "endless")) {
            std::memcpy(s.endless, word[0] == 'U' ? "331" : word[0] == 'S' ? "213" : "150", 4);
            return;
        }
    }
    if (!std::strcmp(word, "USER")) {
        queue_text(i, "331 Password please\r\n");
    } else if (!std::strcmp(word, "PASS")) {
        queue_text(i, "230 Logged in\r\n");
    } else if (!std::strcmp(word, "TYPE")) {
        queue_text(i, "200 Type set\r\n");
    } else if (!std::strcmp(word, "PASV")) {
        if (s.partner >= 0) close_slot(s.partner);
        s.partner = -1;
        s.transfer = 0;
        const int fd = listener(SOCK_STREAM, 1);
        const int d = fd < 0 ? -1 : open_slot(fd, Kind::DataListen);
        if (d < 0) {
            queue_text(i, "425 No data connection\r\n");
            return;
        }
        slots[d].partner = i;
        s.partner = d;
        const int p = port_of(fd);
        std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n", p >> 8,
                      p & 255);
        queue_text(i, reply);
    } else if (!std::strcmp(word, "SIZE")) {
        const File *f = ftp_file(arg);
        if (f)
            std::snprintf(reply, sizeof reply, "213 %ld\r\n", f->length);
        else
            std::snprintf(reply, sizeof reply, "550 No such file\r\n");
        queue_text(i, reply);
    } else if (!std::strcmp(word, "RETR") || !std::strcmp(word, "STOR")) {
        const bool retr = word[0] == 'R';
        const File *f = retr ? ftp_file(arg) : nullptr;
        if (retr && !f) {
            queue_text(i, "550 No such file\r\n");
        } else if (s.partner < 0) {
            queue_text(i, "425 Use PASV first\r\n");
        } else {
            if (retr)
                std::snprintf(reply, sizeof reply, "150 Opening data connection (%ld bytes)\r\n", f->length);
            else
                std::snprintf(reply, sizeof reply, "150 Ready for the data\r\n");
            queue_text(i, reply);
            s.transfer = retr ? 'r' : 's';
            s.file = f;
            start_data(i);
        }
    } else if (!std::strcmp(word, "QUIT")) {
        queue_text(i, "221 Bye\r\n");
        s.close_after = true;
    } else {
        std::snprintf(reply, sizeof reply, "500 %.200s\r\n", line);
        queue_text(i, reply);
    }
}

void line_read(int i) {
    Slot &s = slots[i];
    int start = 0;
    for (int k = 0; k < s.in_len; k++) {
        if (s.in[k] != '\n') continue;
        s.in[k] = 0;
        if (k > start && s.in[k - 1] == '\r') s.in[k - 1] = 0;
        line_command(i, s.in + start);
        start = k + 1;
    }
    if (start == 0 && s.in_len == kIn) { // a line longer than the buffer counts as one
        s.in[kIn - 1] = 0;
        line_command(i, s.in);
        start = kIn;
    }
    std::memmove(s.in, s.in + start, size_t(s.in_len - start));
    s.in_len -= start;
}

// --- the loop ---

// Reads what came; false when the connection is gone.
bool read_slot(int i) {
    Slot &s = slots[i];
    if (s.kind == Kind::Data) {
        char scratch[8192];
        const ssize_t n = recv(s.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0 && s.transfer == 's') s.stored += n;
        if (n > 0) s.last_ms = now_ms();
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    if (s.in_len == kIn) s.in_len = 0; // HTTP after its answer: nothing more is read
    const ssize_t n = recv(s.fd, s.in + s.in_len, size_t(kIn - s.in_len), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    s.in_len += int(n);
    s.last_ms = now_ms();
    if (s.kind == Kind::Http || s.kind == Kind::Record)
        http_read(i);
    else
        line_read(i);
    return true;
}

// A connection taken from a listener (a data connection of the control connection's PASV).
void take(int fd, Kind kind, int control = -1) {
    const int i = open_slot(fd, kind);
    if (i < 0) return;
    if (kind == Kind::Line) queue_text(i, "220 Loopback peer ready\r\n");
    if (kind == Kind::Data && control >= 0) {
        slots[i].partner = control;
        slots[control].partner = i;
        start_data(control);
    }
}

int accept_from(int fd) {
    return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void call_back(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    const int i = open_slot(fd, Kind::Line);
    if (i >= 0) queue_text(i, "220 Loopback peer calling\r\n");
}

[[noreturn]] void serve(pid_t parent, int http, int line, int udp, int calls, int record) {
    enum { kHttp, kLine, kUdp, kCalls, kRecord, kFixed };
    pollfd fds[kFixed + kSlots];
    int owner[kFixed + kSlots];
    for (;;) {
        if (getppid() != parent) _exit(0);
        const long now = now_ms();
        int n = 0;
        fds[n++] = {http, POLLIN, 0};
        fds[n++] = {line, POLLIN, 0};
        fds[n++] = {udp, POLLIN, 0};
        fds[n++] = {calls, POLLIN, 0};
        fds[n++] = {record, POLLIN, 0};
        long timeout = 200;
        for (int i = 0; i < kSlots; i++) {
            Slot &s = slots[i];
            if (s.kind == Kind::Free) continue;
            if (now - s.last_ms > kIdleMs) {
                close_slot(i);
                continue;
            }
            owner[n] = i;
            fds[n++] = {s.fd, short(POLLIN | (wants_output(s) ? POLLOUT : 0)), 0};
            if ((s.piece || s.drip) && !s.held && s.next_ms - now < timeout)
                timeout = s.next_ms > now ? s.next_ms - now : 0;
        }
        if (poll(fds, nfds_t(n), int(timeout)) < 0 && errno != EINTR) _exit(1);
        int c = -1;
        if ((fds[kHttp].revents & POLLIN) && (c = accept_from(http)) >= 0) take(c, Kind::Http);
        if ((fds[kLine].revents & POLLIN) && (c = accept_from(line)) >= 0) take(c, Kind::Line);
        if ((fds[kRecord].revents & POLLIN) && (c = accept_from(record)) >= 0) take(c, Kind::Record);
        if (fds[kUdp].revents & POLLIN) {
            char datagram[2048];
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(udp, datagram, sizeof datagram, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &length);
            // a datagram of odd length is answered by an empty one first, as any host may send
            if (got > 0 && got % 2)
                sendto(udp, datagram, 0, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), length);
            if (got >= 0)
                sendto(udp, datagram, size_t(got), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), length);
        }
        if (fds[kCalls].revents & POLLIN) {
            unsigned char port[2];
            if (recv(calls, port, sizeof port, MSG_DONTWAIT) == 2) call_back(port[0] << 8 | port[1]);
        }
        for (int k = kFixed; k < n; k++) {
            const int i = owner[k];
            Slot &s = slots[i];
            if (s.kind == Kind::Free || s.fd != fds[k].fd) continue; // closed along with its partner
            if (s.kind == Kind::DataListen) {
                if ((fds[k].revents & POLLIN) && (c = accept_from(s.fd)) >= 0) {
                    const int control = s.partner; // one data connection: the listener goes
                    close(s.fd);
                    s.kind = Kind::Free;
                    take(c, Kind::Data, control);
                }
                continue;
            }
            bool alive = true;
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) alive = read_slot(i);
            if (alive) alive = flush(i);
            if (!alive) close_slot(i);
        }
    }
}

std::vector<std::string> expanded;
std::vector<std::string> listed;

std::string expand(std::string text) {
    auto replace = [&](const std::string &from, const std::string &to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("\\r", "\r");
    replace("\\n", "\n");
    replace("$HTTP", std::to_string(ports.http));
    replace("$LINE", std::to_string(ports.line));
    return text;
}

} // namespace

void peer_start() {
    if (child > 0 || !expanded.empty()) return;
    for (size_t i = 0; i < sizeof long_body; i++)
        long_body[i] = i % 64 == 63 ? '\n' : char('0' + (i / 64) % 10);
    const int http = listener(SOCK_STREAM, 64), line = listener(SOCK_STREAM, 64),
              udp = listener(SOCK_DGRAM, 0), record = listener(SOCK_STREAM, 16);
    int pair[2] = {-1, -1};
    const bool ready = http >= 0 && line >= 0 && udp >= 0 && record >= 0 &&
                       socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0;
    const pid_t parent = getpid();
    other_origin = record >= 0 ? port_of(record) : 0;
    if (ready) child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pair[0]);
        report_socket = pair[1];
        serve(parent, http, line, udp, pair[1], record);
    }
    if (child > 0) {
        ports = {port_of(http), port_of(line), port_of(udp)};
        call_socket = pair[0];
        std::atexit([] {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        });
    } else if (pair[0] >= 0) {
        close(pair[0]);
    }
    for (int fd : {http, line, udp, record, pair[1]})
        if (fd >= 0) close(fd);
    for (const char *t : templates) {
        expanded.push_back(expand(t));
        listed.push_back(t);
    }
}

const PeerPorts &peer_ports() {
    return ports;
}

const std::vector<std::string> &peer_templates() {
    return listed;
}

const std::vector<std::string> &peer_texts() {
    return expanded;
}

bool peer_leak(std::string *what) {
    char text[300];
    for (;;) {
        const ssize_t n = call_socket < 0 ? -1 : recv(call_socket, text, sizeof text, MSG_DONTWAIT);
        if (n <= 0) return false;
        if (text[0] != 'L') continue;
        what->assign(text + 1, size_t(n - 1));
        return true;
    }
}

void peer_call(int port, int listening_descriptor) {
    if (call_socket < 0 || port <= 0 || port > 65535) return;
    const unsigned char bytes[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    if (send(call_socket, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) return;
    pollfd p{listening_descriptor, POLLIN, 0};
    poll(&p, 1, 500);
}

} // namespace cmdfuzz
